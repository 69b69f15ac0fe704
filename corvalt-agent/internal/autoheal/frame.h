// What the healing and AI callbacks of the BT Runner share: finding the running test case of a
// call, reading its JSON or multipart body, forwarding generation calls to the web application as
// multipart posts, each call's own deadline, and the readers of a step's recorded UI identifiers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvalt-agent/internal/subtree/subtree.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/json/nlohmann.h"
#include "foundation/log/log.h"
#include "foundation/net/client.h"
#include "foundation/net/http.h"
#include "foundation/net/multipart.h"

namespace corvalt::agent::autoheal {

// Each callback's budget for everything it calls, counted from its own start.
struct Deadlines {
  std::chrono::milliseconds gen_ai_heal = std::chrono::seconds(120);
  std::chrono::milliseconds computer_use_heal = std::chrono::seconds(130);
  std::chrono::milliseconds computer_use_chain = std::chrono::seconds(30);
  std::chrono::milliseconds agentic_generate = std::chrono::seconds(125);
  std::chrono::milliseconds failure_analysis = std::chrono::seconds(30);
  // Each locator callback (backup and saved locators, learned and replaced elements, ...).
  std::chrono::milliseconds locator = std::chrono::seconds(30);
};

struct Options {
  Deadlines deadlines;
  // Upload bytes held in memory; larger uploads go to files in the call's own folder.
  size_t multipart_memory = 32 << 20;
  // A whole multipart body; past it the call is refused with 413.
  int64_t multipart_max_body = 256 << 20;
  // A JSON body; past it the call is refused with 413.
  size_t max_json_body = 32 << 20;
  // Replies of the web application read into memory.
  size_t max_reply_body = 64 << 20;
  // Where each multipart call makes its temporary folder; the system's when empty.
  std::filesystem::path temp_root;
  // The general HTTP client of the multipart posts; one honouring the environment's proxy
  // settings when unset.
  std::shared_ptr<net::Client> http;
};

// A callback's deadline: a fresh context that the runner's request cannot cancel.
struct CallDeadline {
  explicit CallDeadline(std::chrono::milliseconds d)
      : scope(::corvalt::Context::Background().WithTimeout(d)) {}
  ~CallDeadline() { scope.cancel(); }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  const ::corvalt::Context& ctx() const { return scope.ctx; }
  ::corvalt::Context::WithCancelResult scope;
};

// One parsed multipart callback. Its temporary folder (and the spilled uploads in it) is removed
// when it is destroyed, on every path of the handler.
class HealRequest {
 public:
  HealRequest() = default;
  // A moved-from request owns no folder any more, so only the last owner removes it.
  HealRequest(HealRequest&& other) noexcept;
  HealRequest& operator=(HealRequest&& other) noexcept;
  ~HealRequest();

  std::shared_ptr<subtree::Context> context;
  std::string worktree_path;
  std::string data;
  // The first "files" part, or nullptr.
  const net::FormFile* Screenshot() const;

 private:
  friend class Frame;
  void Release();
  std::unique_ptr<net::MultipartForm> form_;
  std::filesystem::path temp_dir_;
  int screenshot_index_ = -1;
};

class Frame {
 public:
  Frame(std::shared_ptr<const subtree::Registry> registry, log::Logger logger, Options options);

  const log::Logger& Logger() const { return logger_; }
  const Options& Opts() const { return options_; }

  // The front of the multipart routes: POST only, the run from "worktreePath", the body read
  // within its limits, the "data" text (a field, else a file part) and the "files" upload.
  // nullopt when an answer has been written.
  std::optional<HealRequest> ParseHealMultipart(net::Request& req, net::ResponseWriter& w) const;

  // The run from "worktreePath", then one JSON value of the body (400 "invalid request JSON: ..."
  // when it does not decode). The method is checked by the caller. nullptr when answered.
  std::shared_ptr<subtree::Context> ResolveAndDecode(net::Request& req, net::ResponseWriter& w,
                                                     nlohmann::json& out) const;

  // The run from "worktreePath" of the query; nullptr when answered.
  std::shared_ptr<subtree::Context> RequireContext(net::Request& req, net::ResponseWriter& w) const;

  // Reads one JSON value of the body within the JSON limit: the value's text, or an error
  // (kErrBodyTooLarge past the limit).
  Result<std::string> ReadJSONBody(net::Request& req) const;

  // A multipart generation call: the data as a JSON part, the upload (when any) as "files".
  Result<std::string> PostGenerationMultipart(const ::corvalt::Context& ctx,
                                              const subtree::Context& run, std::string_view url,
                                              std::string_view label, const nlohmann::json& data,
                                              const net::FormFile* screenshot) const;

  // POST of a ready body; the reply body on status 200, an error otherwise.
  Result<std::string> PostMultipart(const ::corvalt::Context& ctx, std::string_view url,
                                    std::string_view token, std::string_view content_type,
                                    net::RequestBody body, std::string_view label) const;

 private:
  std::shared_ptr<const subtree::Registry> registry_;
  log::Logger logger_;
  Options options_;
  std::shared_ptr<net::Client> http_;
};

// An error for a log entry, its text cut to a few KiB: error texts carry the web application's
// reply bodies, which may be large.
log::Field CutErr(const Error& err);

// Answers the "413" of a body over its limit; true when `err` was that.
bool AnswerTooLarge(net::ResponseWriter& w, const Error& err, std::string_view prefix);

// The application type the AI callbacks report: the resolved platform of a "Unified"
// application, else the run's application type.
std::string EffectiveAppType(const subtree::Context& run);

// Encodes a value as the web application and the runner read it: keys in ascending order,
// "<", ">" and "&" escaped inside strings.
std::string Marshal(const nlohmann::json& value);
// Answers 200 with one JSON value and a line feed.
void WriteJSONValue(net::ResponseWriter& w, int status, const nlohmann::json& value);

// A reply decoder for a key map: an object (or null, leaving `out` null); anything else fails.
Status DecodeKeyMap(std::string_view body, nlohmann::json& out);

// ---- reading records the way the runner and the web application write them ----------------

// Reads the members of one JSON object into a record's fields: null or absent members leave
// the field as it is; a member of another type fails with the decoder's wording.
class FieldReader {
 public:
  // Fails unless `v` is an object or null.
  static Result<FieldReader> Of(const nlohmann::json& v, std::string_view record);
  Status Str(std::string_view key, std::string& out) const;
  Status Int(std::string_view key, int64_t& out) const;
  Status Int(std::string_view key, std::optional<int64_t>& out) const;
  Status Bool(std::string_view key, bool& out) const;
  // An object or null member, for a nested record.
  Result<const nlohmann::json*> Object(std::string_view key) const;
  // An array or null member.
  Result<const nlohmann::json*> Array(std::string_view key) const;
  // Any member that is present and not null.
  const nlohmann::json* Any(std::string_view key) const;

 private:
  FieldReader(const nlohmann::json* v, std::string record) : v_(v), record_(std::move(record)) {}
  const nlohmann::json* Find(std::string_view key) const;
  Error TypeError(std::string_view key, const nlohmann::json& got, std::string_view type) const;
  const nlohmann::json* v_;  // nullptr for a null value
  std::string record_;
};

// ---- recorded elements ---------------------------------------------------------------------

// One entry of a step's UI identifier map; nullopt when its JSON is not an object.
struct UIIdentifierEntry {
  nlohmann::json entry;          // the whole object
  const nlohmann::json* entity;  // its "uiIdentifierEntity" object, or nullptr
};
std::optional<UIIdentifierEntry> DecodeUIIdentifierEntry(std::string_view raw);

// The text of member `key` of an object, or "" when absent or not text.
std::string TextMember(const nlohmann::json* obj, std::string_view key);

// Unicode white space runs joined by single blanks, cut to 200 code points.
std::string CollapseText(std::string_view s);
// Leading and trailing Unicode white space removed.
std::string TrimUnicode(std::string_view s);

// The facts of a recorded element.
struct RecordedTarget {
  std::string name, locator_type, locator_value, tag, text;
  std::map<std::string, std::string> attributes;  // kept attributes only
  std::string cropped_screenshot_url;
  bool HasFact() const;
};
RecordedTarget RecordedTargetFromEntry(const UIIdentifierEntry& e);
std::optional<RecordedTarget> RecordedTargetFromUIIdentifiers(const stepresult::RawMap& map);
// The attributes worth comparing, in a fixed list, with collapsed text values; empty when none.
std::map<std::string, std::string> WhitelistAttributes(const nlohmann::json* attrs);
// The plain text of a JSON value: a text unchanged, anything else as its JSON.
std::string PlainText(const nlohmann::json& v);

}  // namespace corvalt::agent::autoheal
