/*
 * Resolves the program's version from two build-time macros. It reports that version with the
 * target OS and architecture, which the preprocessor chooses, as a display string, a User-Agent
 * value and indented JSON.
 */
#include "app/cli/version.h"

#include "base/json.h"

#ifndef ZELTO_RELEASE_VERSION
// When the build leaves both macros undefined, they become empty and ResolveVersionFrom falls
// through to "dev".
#define ZELTO_RELEASE_VERSION ""
#endif
#ifndef ZELTO_RECORDED_VERSION
#define ZELTO_RECORDED_VERSION ""
#endif

namespace zelto::cli {

std::string ResolveVersionFrom(std::string_view release, std::string_view recorded) {
  if (!release.empty()) return std::string(release);
  // A recorded "(devel)" counts as no version, so it gives "dev" as well.
  if (!recorded.empty() && recorded != "(devel)") return std::string(recorded);
  return "dev";
}

std::string ResolveVersion() {
  return ResolveVersionFrom(ZELTO_RELEASE_VERSION, ZELTO_RECORDED_VERSION);
}

std::string_view TargetOs() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

std::string_view TargetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string String() {
  // For example "dev (linux/amd64)" on an x86-64 Linux build without version macros.
  return ResolveVersion() + " (" + std::string(TargetOs()) + "/" + std::string(TargetArch()) + ")";
}

std::string UserAgent() {
  return "zelto-service-agent/" + ResolveVersion() + " (" + std::string(TargetOs()) + "; " +
         std::string(TargetArch()) + ")";
}

std::string EncodeVersionJson(const VersionDto& v) {
  JsonWriter w;
  w.BeginObject();
  w.Key("version").String(v.version);
  w.Key("os").String(v.os);
  w.Key("arch").String(v.arch);
  w.EndObject();
  return IndentJson(w.Str());
}

}  // namespace zelto::cli
