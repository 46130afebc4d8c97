# Writes OUT, a C++ source that holds the console's style sheet (CSS) and
# page script (JS) as string constants, so the binary serves them without
# files beside it. Run by the build whenever either file changes.
file(READ ${CSS} css)
file(READ ${JS} js)
file(WRITE ${OUT} "// Generated from tools/local-backend/assets by embed_assets.cmake.\n"
  "#include \"console_pages.h\"\n\n"
  "namespace gl::console {\n"
  "const std::string_view kConsoleCss = R\"gl_asset(${css})gl_asset\";\n"
  "const std::string_view kConsoleJs = R\"gl_asset(${js})gl_asset\";\n"
  "}  // namespace gl::console\n")
