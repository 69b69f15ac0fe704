#include "corvalt-agent/internal/mailbox/mailbox.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "corvalt-agent/internal/httpx/httpx.h"
#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/net/envproxy.h"
#include "foundation/net/router.h"

namespace corvalt::agent::mailbox {

namespace {

constexpr std::string_view kMailboxLabel = "mailbox id";
constexpr std::string_view kPhoneLabel = "phone number id";

// A signed decimal 64-bit integer ("+7", "-7" and "007" included), nothing else.
std::optional<int64_t> ParseID(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

class MailboxHandler final : public net::Handler {
 public:
  MailboxHandler(std::shared_ptr<const subtree::Registry> registry, log::Logger logger,
                 Options options)
      : registry_(std::move(registry)), logger_(std::move(logger)), options_(std::move(options)) {
    if (!options_.http) {
      // No time-out of its own: each request's deadline bounds it.
      net::ClientOptions o;
      o.proxy = net::ProxyFromEnvironment();
      options_.http = std::make_shared<net::Client>(std::move(o));
    }
    auto add = [this](std::string_view pattern, net::HandlerFunc fn) {
      // The patterns are fixed and distinct: a failure here is a programming error caught by
      // the tests, which mount every route.
      (void)mux_.HandleFunc(pattern, std::move(fn));
    };
    add("GET /agent/mailbox/{id}/latest-message",
        [this](net::Request& req, net::ResponseWriter& w) {
          ReadByID(req, w, "id", kMailboxLabel, webapp::MailboxLatestMessageURL);
        });
    add("GET /agent/phone/{id}/latest-message", [this](net::Request& req, net::ResponseWriter& w) {
      ReadByID(req, w, "id", kPhoneLabel, webapp::PhoneLatestMessageURL);
    });
    add("GET /agent/mailbox-alias/{email}/latest-message",
        [this](net::Request& req, net::ResponseWriter& w) {
          auto run = Lookup(req, w);
          if (!run) return;
          auto alias = Alias(req, w);
          if (!alias) return;
          ForwardGet(w, *run, webapp::MailboxAliasLatestMessageURL(run->WebappBaseURL, *alias));
        });
    add("POST /agent/mailbox-alias/generate/{mailboxId}", [this](net::Request& req,
                                                                 net::ResponseWriter& w) {
      auto id = ID(req, w, "mailboxId", kMailboxLabel);
      if (!id) return;
      auto run = Lookup(req, w);
      if (!run) return;
      // The runner asks with a POST; the web application mints the alias on a GET that
      // names the running case.
      ForwardGet(w, *run,
                 webapp::GenerateMailboxAliasURL(run->WebappBaseURL, *id, run->TestCaseResultID));
    });
    add("PUT /agent/mailbox/{id}", [this](net::Request& req, net::ResponseWriter& w) {
      WriteByID(req, w, kMailboxLabel, webapp::MailboxReleaseURL);
    });
    add("PUT /agent/phone/{id}", [this](net::Request& req, net::ResponseWriter& w) {
      WriteByID(req, w, kPhoneLabel, webapp::PhoneReleaseURL);
    });
    add("PUT /agent/mailbox-alias/{email}", [this](net::Request& req, net::ResponseWriter& w) {
      auto run = Lookup(req, w);
      if (!run) return;
      auto alias = Alias(req, w);
      if (!alias) return;
      ForwardPut(req, w, *run, webapp::MailboxAliasReleaseURL(run->WebappBaseURL, *alias));
    });
    add("PUT /agent/mailbox/{id}/message/{messageId}",
        [this](net::Request& req, net::ResponseWriter& w) {
          auto id = ID(req, w, "id", kMailboxLabel);
          if (!id) return;
          auto run = Lookup(req, w);
          if (!run) return;
          auto message = ParseID(req.PathValue("messageId"));
          if (!message) {
            net::WriteError(w, "invalid message id", 400);
            return;
          }
          ForwardPut(req, w, *run,
                     webapp::MailboxMessageProcessedURL(run->WebappBaseURL, *id, *message));
        });
  }

  void Serve(net::Request& req, net::ResponseWriter& w) override { mux_.Serve(req, w); }

 private:
  using URLByID = std::string (*)(std::string_view, int64_t);

  std::optional<int64_t> ID(net::Request& req, net::ResponseWriter& w, std::string_view name,
                            std::string_view label) const {
    auto id = ParseID(req.PathValue(name));
    if (!id) net::WriteError(w, fmt::format("invalid {}", label), 400);
    return id;
  }

  std::shared_ptr<subtree::Context> Lookup(net::Request& req, net::ResponseWriter& w) const {
    const std::string worktree = req.QueryValue("worktreePath").value_or("");
    if (worktree.empty()) {
      net::WriteError(w, "worktreePath query param is required", 400);
      return nullptr;
    }
    auto run = registry_->Lookup(worktree);
    if (!run) {
      logger_.Warn("No execution context for worktree path", log::String("worktreePath", worktree));
      net::WriteError(w, "no active execution for worktree", 404);
    }
    return run;
  }

  // The alias address as the router decoded it. It goes into the web application's path as one
  // escaped segment; "." and ".." would still move the path up once the web application's side
  // resolves it, so they are refused.
  static std::optional<std::string> Alias(net::Request& req, net::ResponseWriter& w) {
    std::string email = req.PathValue("email");
    if (email == "." || email == "..") {
      net::WriteError(w, "invalid mailbox alias", 400);
      return std::nullopt;
    }
    return email;
  }

  void ReadByID(net::Request& req, net::ResponseWriter& w, std::string_view name,
                std::string_view label, URLByID url) const {
    auto id = ID(req, w, name, label);
    if (!id) return;
    auto run = Lookup(req, w);
    if (!run) return;
    ForwardGet(w, *run, url(run->WebappBaseURL, *id));
  }

  void WriteByID(net::Request& req, net::ResponseWriter& w, std::string_view label,
                 URLByID url) const {
    auto id = ID(req, w, "id", label);
    if (!id) return;
    auto run = Lookup(req, w);
    if (!run) return;
    ForwardPut(req, w, *run, url(run->WebappBaseURL, *id));
  }

  void ForwardGet(net::ResponseWriter& w, const subtree::Context& run,
                  const std::string& url) const {
    httpx::PassThrough call;
    call.method = "GET";
    call.url = url;
    call.auth_token = run.AuthToken;
    call.deadline = options_.deadline;
    call.create_failed_message = "mailbox proxy: failed to create request";
    call.request_failed_message = "mailbox proxy: request failed";
    (void)httpx::ForwardToWebapp(*options_.http, logger_, call, w);
  }

  void ForwardPut(net::Request& req, net::ResponseWriter& w, const subtree::Context& run,
                  const std::string& url) const {
    httpx::PassThrough call;
    call.method = "PUT";
    call.url = url;
    call.body = req.body;
    call.content_type = "application/json";
    call.auth_token = run.AuthToken;
    call.reply_content_type = "application/json";
    call.deadline = options_.deadline;
    call.create_failed_message = "mailbox proxy: failed to create PUT request";
    call.request_failed_message = "mailbox proxy: PUT request failed";
    (void)httpx::ForwardToWebapp(*options_.http, logger_, call, w);
  }

  std::shared_ptr<const subtree::Registry> registry_;
  log::Logger logger_;
  Options options_;
  net::ServeMux mux_;
};

}  // namespace

std::shared_ptr<net::Handler> NewHandler(std::shared_ptr<const subtree::Registry> registry,
                                         const log::Logger& logger, Options options) {
  return std::make_shared<MailboxHandler>(std::move(registry), logger, std::move(options));
}

}  // namespace corvalt::agent::mailbox
