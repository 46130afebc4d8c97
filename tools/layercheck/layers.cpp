// How the layer check runs: read the layers file, compare its libraries
// with the directories under src/, then read every source file's includes
// and report each include of a library its line does not name, and each
// named library that is never included.
#include "layers.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace gl::layers {
namespace fs = std::filesystem;

namespace {

struct Layer {
  std::string Name;
  std::set<std::string> Uses;
};

std::string trim(std::string s) {
  const char* ws = " \t\r";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// Reads the layers file; problems of the file itself go to `out`.
std::vector<Layer> readLayers(const fs::path& file, std::vector<std::string>& out) {
  std::vector<Layer> layers;
  std::ifstream in(file);
  if (!in) {
    out.push_back(file.string() + ": cannot be read");
    return layers;
  }
  const std::string where = file.filename().string();
  std::set<std::string> seen;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      out.push_back(where + ":" + std::to_string(n) + ": expected \"library: used libraries\"");
      continue;
    }
    Layer layer{trim(line.substr(0, colon)), {}};
    std::istringstream deps(line.substr(colon + 1));
    for (std::string dep; deps >> dep;) {
      if (!seen.contains(dep)) {
        out.push_back(where + ":" + std::to_string(n) + ": " + layer.Name + " uses " + dep +
                      ", which does not stand on an earlier line (a cycle or a wrong order)");
      }
      layer.Uses.insert(dep);
    }
    if (!seen.insert(layer.Name).second) out.push_back(where + ":" + std::to_string(n) + ": " + layer.Name + " is named twice");
    layers.push_back(std::move(layer));
  }
  return layers;
}

bool isSource(const fs::path& p) {
  const auto ext = p.extension().string();
  return ext == ".h" || ext == ".cpp" || ext == ".inc";
}

// The directory part of `#include "dir/file"`, or empty for any other line.
std::string includedDirectory(const std::string& line) {
  std::string s = trim(line);
  if (s.rfind("#", 0) != 0) return {};
  s = trim(s.substr(1));
  if (s.rfind("include", 0) != 0) return {};
  s = trim(s.substr(7));
  if (s.empty() || s[0] != '"') return {};
  const auto slash = s.find('/');
  const auto close = s.find('"', 1);
  if (slash == std::string::npos || close == std::string::npos || slash > close) return {};
  return s.substr(1, slash - 1);
}

}  // namespace

std::vector<std::string> check(const fs::path& srcRoot, const fs::path& layersFile) {
  std::vector<std::string> out;
  const auto layers = readLayers(layersFile, out);
  std::map<std::string, const Layer*> byName;
  for (const auto& l : layers) byName[l.Name] = &l;

  std::set<std::string> dirs;
  for (const auto& entry : fs::directory_iterator(srcRoot)) {
    if (entry.is_directory()) dirs.insert(entry.path().filename().string());
  }
  for (const auto& d : dirs) {
    if (!byName.contains(d)) out.push_back((srcRoot / d).string() + ": directory is no library of " + layersFile.filename().string());
  }
  for (const auto& l : layers) {
    if (!dirs.contains(l.Name)) out.push_back(layersFile.filename().string() + ": " + l.Name + " has no directory");
  }

  for (const auto& layer : layers) {
    const fs::path dir = srcRoot / layer.Name;
    if (!fs::is_directory(dir)) continue;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file() && isSource(entry.path())) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::set<std::string> used;
    for (const auto& file : files) {
      std::ifstream in(file);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        const std::string inc = includedDirectory(line);
        if (inc.empty() || inc == layer.Name || !dirs.contains(inc)) continue;
        used.insert(inc);
        if (!layer.Uses.contains(inc)) {
          out.push_back(file.string() + ":" + std::to_string(n) + ": " + layer.Name + " includes " + inc +
                        ", which is not below it in " + layersFile.filename().string());
        }
      }
    }
    for (const auto& dep : layer.Uses) {
      if (!used.contains(dep)) {
        out.push_back(layersFile.filename().string() + ": " + layer.Name + " uses " + dep +
                      " but includes none of its headers (it would link a library it does not need)");
      }
    }
  }
  return out;
}

}  // namespace gl::layers
