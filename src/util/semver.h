// Loose semantic versions, as PHP and its extensions report them: "8", "7.4",
// "8.2.12", "8.3.0RC1", "8.3.0-RC1", "v3.3.1". A missing minor or patch
// number counts as 0, the text after the numbers (with or without a "-") is
// a pre-release that sorts before the release, and "+..." build metadata is
// kept out of the comparison. Written back in the strict form: "7.4.0",
// "8.3.0-RC1".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gl {

class SemVersion {
 public:
  // The version, or nothing when the text is not one.
  static std::optional<SemVersion> parse(std::string_view text);

  uint64_t major() const { return major_; }
  uint64_t minor() const { return minor_; }
  uint64_t patch() const { return patch_; }
  const std::string& preRelease() const { return preRelease_; }

  // major.minor.patch, then "-" and the pre-release when there is one.
  std::string str() const;

  // Precedence: the numbers, then a release above any of its pre-releases,
  // then the pre-release identifiers one by one (numbers by value and below
  // words, words in byte order, a shorter list below a longer one).
  std::strong_ordering operator<=>(const SemVersion& o) const;
  bool operator==(const SemVersion& o) const { return (*this <=> o) == 0; }

 private:
  uint64_t major_ = 0;
  uint64_t minor_ = 0;
  uint64_t patch_ = 0;
  std::string preRelease_;
};

}  // namespace gl
