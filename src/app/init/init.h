// The one-time project setup behind `init`: the user picks one of their
// namespaces or creates a new one, and the first zelto.service.json is
// written in the working directory with that namespace, the invoker label
// and the platform settings. No service is created and no service name is
// asked for; both come with enrollment.
//
// Talks to the user through the prompts and to the platform API as the user,
// one call at a time, on the calling thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/prompt/prompt.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/client/zelto.h"

namespace zelto::init {

inline constexpr const char* kSelectNamespaceTitle = "Select a namespace";
inline constexpr const char* kCreateNamespaceOption = "Create a new namespace";
inline constexpr const char* kNamespaceNameLabel = "New namespace name";

// Lists the user's namespaces, lets the user choose or create one, then
// writes the configuration (replacing any file there) and reports it on the
// prompts' output. An invalid invoker label or environment is only found
// when the configuration is built, after the namespace step; a namespace
// created by then stays on the platform.
Error Init(const Context& ctx, const client::ZeltoClient& client, const std::string& zelto_url,
           const std::string& control_plane_url, const log::Logger& logger,
           const std::string& gateway_url, const std::string& platform_env,
           const std::string& invoker_label);

// The same with the prompts of the caller's choosing (the process-wide ones
// above).
Error Init(const Context& ctx, const client::ZeltoClient& client, const std::string& zelto_url,
           const std::string& control_plane_url, const log::Logger& logger,
           const std::string& gateway_url, const std::string& platform_env,
           const std::string& invoker_label, prompt::Prompter& prompter);

// The invoker label's refusal as Init would report it when it builds the
// configuration ("create service config: ..."), or null for a valid label.
// The command checks it before it asks, logs in or creates anything.
Error CheckInvokerLabel(std::string_view invoker_label);

// The chosen namespace among names, or a new one when the last option,
// "Create a new namespace", is chosen (recognised by its text).
[[nodiscard]] Result<std::string> SelectNamespace(const Context& ctx,
                                                  const client::ZeltoClient& client,
                                                  const std::vector<std::string>& names,
                                                  const log::Logger& logger,
                                                  prompt::Prompter& prompter);

// Asks for a name (lower-cased, never blank), has the user confirm it and
// creates it on the platform.
[[nodiscard]] Result<std::string> CreateNamespace(const Context& ctx,
                                                  const client::ZeltoClient& client,
                                                  const log::Logger& logger,
                                                  prompt::Prompter& prompter);

}  // namespace zelto::init
