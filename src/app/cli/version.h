// The program's version.
#pragma once

#include <string>
#include <string_view>

namespace zelto::cli {

struct VersionDto {
  std::string version;
  std::string os;
  std::string arch;
};

// The first non-empty of: the release version, the version recorded at build
// time (unless "(devel)"), "dev".
std::string ResolveVersion();
std::string ResolveVersionFrom(std::string_view release, std::string_view recorded);
// "<version> (<os>/<arch>)".
std::string String();
// "zelto-service-agent/<version> (<os>; <arch>)": the User-Agent of every
// request the program makes.
std::string UserAgent();
std::string_view TargetOs();
std::string_view TargetArch();

// The two-space indented JSON of VersionDto, without a trailing line break.
std::string EncodeVersionJson(const VersionDto& v);

}  // namespace zelto::cli
