// The layer checker: holds the includes of a source tree to its layers file.
//
// The layers file names the libraries bottom to top, one per line, each with
// the libraries it uses ("app: aggregate base util"); '#' starts a comment.
// A tree passes when
//   - every library a line uses stands on an earlier line (so the written
//     order has no cycle) and no library is named twice;
//   - every directory of the tree is a library of the file, and every
//     library of the file is a directory;
//   - every `#include "dir/..."` of a library's files names its own
//     directory or a library it uses;
//   - every library it uses is included somewhere in it (so the link lines,
//     which CMake takes from the same file, match the includes exactly).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace gl::layers {

// One line per violation, "path:line: text" or "layers.txt: text"; empty
// when the tree passes.
std::vector<std::string> check(const std::filesystem::path& srcRoot, const std::filesystem::path& layersFile);

}  // namespace gl::layers
