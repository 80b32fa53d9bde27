#include "app/keychain/fallback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "app/keychain/keychain.h"
#include "app/osutils/flock.h"
#include "app/osutils/os.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/syserror.h"
#include "sdk/models/codec.h"

namespace zelto::keychain {

namespace {

using Entries = std::map<std::string, std::string>;

// Far more than any number of services enrolled on one machine needs; a
// larger file is damaged, or not ours.
constexpr size_t kMaxFallbackBytes = 1 << 20;

// What a rewrite may add to the file: a runner ID, an API token and a
// session token (a JWT of a few KiB), with their keys.
constexpr size_t kFallbackGrowth = 16 << 10;

// The file holds secrets: errors name offsets and kinds, never its text.
Result<Entries> ParseEntries(std::string_view text) {
  Entries out;
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') {
    if (Error e = ValidateJson(text)) return Fail(e);
    std::string_view value = TrimSpaceView(text);
    if (value == "null") return out;
    return Fail(Error::New(std::string("want an object of strings, found ") +
                           std::string(models::codec::TypeNameOf(value))));
  }
  auto members = ScanObject(text);
  if (!members) return Fail(members.error());
  for (const auto& m : *members) {
    auto offset = static_cast<size_t>(m.value.data() - text.data());
    if (m.value.front() != '"') {
      return Fail(Error::New("the value at offset " + std::to_string(offset) + " is " +
                             std::string(models::codec::TypeNameOf(m.value)) + ", want a string"));
    }
    // Valid JSON already, but its text may still be ill-formed UTF-8; the
    // message gives the offset and never the text (a secret).
    if (!DecodeJsonString(m.value, &out[m.key])) {
      return Fail(
          Error::New("the string at offset " + std::to_string(offset) + " is not valid UTF-8"));
    }
  }
  return out;
}

Error WriteEntries(const std::string& path, const Entries& entries) {
  JsonWriter w;
  w.BeginObject();
  // std::map keeps the keys sorted bytewise, the order the file is written in.
  for (const auto& [k, v] : entries) w.Key(k).String(v);
  w.EndObject();
  if (Error e = osutils::WriteJson(path, RawJson::Trusted(w.Take()))) {
    return Wrap("write credentials fallback", e);
  }
  return Error();
}

// ~/.zelto and ~/.zelto/zelto-service-agent, when they exist, narrowed to 0700.
Error TightenOurDirs(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  for (const std::string& d : {dir.substr(0, dir.rfind('/')), dir}) {
    struct stat st;
    if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (Error e = osutils::MkdirPrivate(d)) return e;
  }
  return Error();
}

}  // namespace

Result<std::string> FallbackPath() {
  auto home = osutils::HomeDir();
  if (!home) return Fail(Wrap("resolve home directory", home.error()));
  return osutils::AgentDir(*home) + "/credentials.json";
}

std::string FallbackKey(const std::string& service, const std::string& user) {
  std::string key = service;
  key += '\0';
  key += user;
  return key;
}

Result<Entries> ReadFallback(const std::string& path) {
  auto data = osutils::ReadSmallFile(path, kMaxFallbackBytes);
  if (!data) return Fail(Wrap("read credentials fallback", data.error()));
  if (!data->has_value() || TrimSpaceView(**data).empty()) return Entries();
  auto entries = ParseEntries(**data);
  if (!entries) return Fail(Wrap("parse credentials fallback " + Quote(path), entries.error()));
  return entries;
}

Result<std::string> FallbackGet(const std::string& service, const std::string& user) {
  auto path = FallbackPath();
  if (!path) return Fail(path.error());
  auto entries = ReadFallback(*path);
  if (!entries) return Fail(entries.error());
  auto it = entries->find(FallbackKey(service, user));
  if (it == entries->end()) return Fail(kErrCredentialNotFound);
  return it->second;
}

Error FallbackSet(const std::string& service, const std::string& user, const std::string& value) {
  auto path = FallbackPath();
  if (!path) return path.error();
  // Secrets are about to be written there: a directory of ours that others
  // may read is narrowed first. A missing one stays missing (the lock below
  // then fails).
  if (Error e = TightenOurDirs(*path)) return e;
  return osutils::WithLock(*path, [&]() -> Error {
    auto entries = ReadFallback(*path);
    if (!entries) return entries.error();
    (*entries)[FallbackKey(service, user)] = value;
    return WriteEntries(*path, *entries);
  });
}

Error FallbackCheckWritable() {
  auto path = FallbackPath();
  if (!path) return path.error();
  if (Error e = TightenOurDirs(*path)) return e;
  return osutils::WithLock(*path, [&]() -> Error {
    auto entries = ReadFallback(*path);
    if (!entries) return entries.error();
    struct stat st;
    size_t size = ::stat(path->c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    if (Error e = osutils::ProbeAtomicWrite(*path, size + kFallbackGrowth)) {
      return Wrap("write credentials fallback", e);
    }
    return Error();
  });
}

Error FallbackDelete(const std::string& service, const std::string& user) {
  auto removed = FallbackRemove(service, user);
  return removed ? Error() : removed.error();
}

Result<bool> FallbackRemove(const std::string& service, const std::string& user,
                            const osutils::LockWait& wait) {
  auto path = FallbackPath();
  if (!path) return Fail(path.error());
  struct stat st;
  // No file, nothing to delete, and no lock file left behind either.
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) return false;
  bool removed = false;
  Error e = osutils::WithLock(
      *path,
      [&]() -> Error {
        auto entries = ReadFallback(*path);
        if (!entries) return entries.error();
        if (entries->erase(FallbackKey(service, user)) == 0) return Error();
        removed = true;
        return WriteEntries(*path, *entries);
      },
      wait);
  if (e) return Fail(e);
  return removed;
}

}  // namespace zelto::keychain
