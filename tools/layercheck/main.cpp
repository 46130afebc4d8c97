// layercheck SRC_DIR [LAYERS_FILE]: checks the includes of a source tree
// against its layers file (SRC_DIR/layers.txt by default). Prints one line
// per violation and exits 1 when there is any, 2 on a usage error.
#include <cstdio>
#include <filesystem>

#include "layers.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: layercheck SRC_DIR [LAYERS_FILE]\n");
    return 2;
  }
  const std::filesystem::path src = argv[1];
  const std::filesystem::path layers = argc == 3 ? std::filesystem::path(argv[2]) : src / "layers.txt";
  if (!std::filesystem::is_directory(src)) {
    std::fprintf(stderr, "layercheck: %s is no directory\n", src.c_str());
    return 2;
  }
  const auto problems = gl::layers::check(src, layers);
  for (const auto& p : problems) std::printf("%s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}
