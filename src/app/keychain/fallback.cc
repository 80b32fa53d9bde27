#include "app/keychain/fallback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/keychain/keychain.h"
#include "app/osutils/flock.h"
#include "app/osutils/os.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/syserror.h"

namespace zelto::keychain {

namespace {

using Entries = std::map<std::string, std::string>;

// The whole file; a missing file reads as nullopt.
Result<std::optional<std::string>> slurp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(path_error("open", path, errno));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(path_error("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Result<Entries> parseEntries(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  Entries out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Fail(Error::New(std::string("want an object of strings, found ") + doc.type_name()));
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) {
      return Fail(Error::New("member " + quote(it.key()) + " is " + it.value().type_name() +
                             ", want a string"));
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

Error writeEntries(const std::string& path, const Entries& entries) {
  JsonWriter w;
  w.begin_object();
  // std::map keeps the keys sorted bytewise, the order the file is written in.
  for (const auto& [k, v] : entries) w.key(k).string(v);
  w.end_object();
  if (Error e = osutils::WriteJson(path, RawJson::trusted(w.take()))) {
    return wrap("write credentials fallback", e);
  }
  return Error();
}

}  // namespace

Result<std::string> fallbackPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail(wrap("resolve home directory", Error::New("$HOME is not defined")));
  }
  return std::string(home) + "/.zelto/zelto-service-agent/credentials.json";
}

std::string fallbackKey(const std::string& service, const std::string& user) {
  std::string key = service;
  key += '\0';
  key += user;
  return key;
}

Result<Entries> readFallback(const std::string& path) {
  auto data = slurp(path);
  if (!data) return Fail(wrap("read credentials fallback", data.error()));
  if (!data->has_value() || trim_space(**data).empty()) return Entries();
  auto entries = parseEntries(**data);
  if (!entries) return Fail(wrap("parse credentials fallback " + quote(path), entries.error()));
  return entries;
}

Result<std::string> fallbackGet(const std::string& service, const std::string& user) {
  auto path = fallbackPath();
  if (!path) return Fail(path.error());
  auto entries = readFallback(*path);
  if (!entries) return Fail(entries.error());
  auto it = entries->find(fallbackKey(service, user));
  if (it == entries->end()) return Fail(ErrCredentialNotFound);
  return it->second;
}

Error fallbackSet(const std::string& service, const std::string& user, const std::string& value) {
  auto path = fallbackPath();
  if (!path) return path.error();
  return osutils::WithLock(*path, [&]() -> Error {
    auto entries = readFallback(*path);
    if (!entries) return entries.error();
    (*entries)[fallbackKey(service, user)] = value;
    return writeEntries(*path, *entries);
  });
}

Error fallbackDelete(const std::string& service, const std::string& user) {
  auto path = fallbackPath();
  if (!path) return path.error();
  struct stat st;
  // No file, nothing to delete, and no lock file left behind either.
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) return Error();
  return osutils::WithLock(*path, [&]() -> Error {
    auto entries = readFallback(*path);
    if (!entries) return entries.error();
    if (entries->erase(fallbackKey(service, user)) == 0) return Error();
    return writeEntries(*path, *entries);
  });
}

}  // namespace zelto::keychain
