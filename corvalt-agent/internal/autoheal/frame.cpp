#include "corvalt-agent/internal/autoheal/frame.h"

#include <array>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "corvalt-agent/internal/httpx/httpx.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"
#include "foundation/json/number.h"
#include "foundation/net/envproxy.h"

namespace corvalt::agent::autoheal {

namespace {

std::string RandomName() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("corvalt-callback-{:016x}", rng());
}

// A folder only this process may read, for one call's spilled uploads.
Result<std::filesystem::path> MakeCallDir(const std::filesystem::path& root) {
  std::error_code ec;
  auto base = root.empty() ? std::filesystem::temp_directory_path(ec) : root;
  if (ec) return Failf("temporary folder: {}", ec.message());
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto dir = base / RandomName();
    if (std::filesystem::create_directory(dir, ec)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
      return dir;
    }
    if (ec) return Failf("create temporary folder: {}", ec.message());
  }
  return Failf("create temporary folder: no free name");
}

}  // namespace

HealRequest::HealRequest(HealRequest&& other) noexcept
    : context(std::move(other.context)),
      worktree_path(std::move(other.worktree_path)),
      data(std::move(other.data)),
      form_(std::move(other.form_)),
      temp_dir_(std::exchange(other.temp_dir_, {})),
      screenshot_index_(std::exchange(other.screenshot_index_, -1)) {}

HealRequest& HealRequest::operator=(HealRequest&& other) noexcept {
  if (this != &other) {
    Release();
    context = std::move(other.context);
    worktree_path = std::move(other.worktree_path);
    data = std::move(other.data);
    form_ = std::move(other.form_);
    temp_dir_ = std::exchange(other.temp_dir_, {});
    screenshot_index_ = std::exchange(other.screenshot_index_, -1);
  }
  return *this;
}

HealRequest::~HealRequest() { Release(); }

void HealRequest::Release() {
  form_.reset();  // closes and removes the spilled files
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
    temp_dir_.clear();
  }
}

const net::FormFile* HealRequest::Screenshot() const {
  if (!form_ || screenshot_index_ < 0) return nullptr;
  return &form_->files[static_cast<size_t>(screenshot_index_)];
}

Frame::Frame(std::shared_ptr<const subtree::Registry> registry, log::Logger logger, Options options)
    : registry_(std::move(registry)), logger_(std::move(logger)), options_(std::move(options)) {
  http_ = options_.http;
  if (!http_) {
    // No time-out of its own: each callback's deadline bounds its calls.
    net::ClientOptions o;
    o.proxy = net::ProxyFromEnvironment();
    http_ = std::make_shared<net::Client>(std::move(o));
  }
}

log::Field CutErr(const Error& err) {
  constexpr size_t kMax = 4 << 10;
  const std::string& m = err.Message();
  if (m.size() <= kMax) return log::Err(err);
  return log::String("error", m.substr(0, kMax) + "... (cut)");
}

bool AnswerTooLarge(net::ResponseWriter& w, const Error& err, std::string_view prefix) {
  if (!err.Is(net::kErrBodyTooLarge) && !err.Is(net::kErrMultipartTooLarge)) return false;
  net::WriteError(w, fmt::format("{}{}", prefix, err.Message()), 413);
  return true;
}

std::shared_ptr<subtree::Context> Frame::RequireContext(net::Request& req,
                                                        net::ResponseWriter& w) const {
  return registry_->RequireContext(w, req.QueryValue("worktreePath").value_or(""));
}

Result<std::string> Frame::ReadJSONBody(net::Request& req) const {
  return httpx::ReadFirstJSONValue(req, options_.max_json_body);
}

std::shared_ptr<subtree::Context> Frame::ResolveAndDecode(net::Request& req, net::ResponseWriter& w,
                                                          nlohmann::json& out) const {
  auto run = RequireContext(req, w);
  if (!run) return nullptr;
  auto text = ReadJSONBody(req);
  if (!text) {
    if (!AnswerTooLarge(w, text.error(), "invalid request JSON: ")) {
      net::WriteError(w, "invalid request JSON: " + text.error().Message(), 400);
    }
    return nullptr;
  }
  auto parsed = json::Parse(*text);
  if (!parsed) {
    net::WriteError(w, "invalid request JSON: " + parsed.error().Message(), 400);
    return nullptr;
  }
  out = std::move(*parsed);
  return run;
}

std::optional<HealRequest> Frame::ParseHealMultipart(net::Request& req,
                                                     net::ResponseWriter& w) const {
  if (!httpx::RequireMethod(w, req, "POST")) return std::nullopt;
  const std::string worktree = req.QueryValue("worktreePath").value_or("");
  auto run = registry_->RequireContext(w, worktree);
  if (!run) return std::nullopt;

  HealRequest hr;
  hr.context = std::move(run);
  hr.worktree_path = worktree;
  auto dir = MakeCallDir(options_.temp_root);
  if (!dir) {
    logger_.Error("callback temporary folder unavailable", log::Err(dir.error()));
    net::WriteError(w, "invalid multipart body: " + dir.error().Message(), 500);
    return std::nullopt;
  }
  hr.temp_dir_ = *dir;
  net::MultipartLimits limits;
  limits.max_memory = options_.multipart_memory;
  limits.max_total = options_.multipart_max_body;
  limits.temp_dir = hr.temp_dir_;
  auto form = net::ReadMultipartForm(req, limits);
  if (!form) {
    if (!AnswerTooLarge(w, form.error(), "invalid multipart body: ")) {
      net::WriteError(w, "invalid multipart body: " + form.error().Message(), 400);
    }
    return std::nullopt;
  }
  hr.form_ = std::make_unique<net::MultipartForm>(std::move(*form));

  hr.data = hr.form_->Value("data").value_or("");
  if (hr.data.empty()) {
    if (const auto* f = hr.form_->File("data")) {
      if (auto text = f->ReadAll()) hr.data = std::move(*text);
    }
  }
  if (hr.data.empty()) {
    net::WriteError(w, "missing 'data' part in multipart request", 400);
    return std::nullopt;
  }
  for (size_t i = 0; i < hr.form_->files.size(); ++i) {
    if (hr.form_->files[i].field == "files") {
      hr.screenshot_index_ = static_cast<int>(i);
      break;
    }
  }
  return hr;
}

Result<std::string> Frame::PostGenerationMultipart(const ::corvalt::Context& ctx,
                                                   const subtree::Context& run,
                                                   std::string_view url, std::string_view label,
                                                   const nlohmann::json& data,
                                                   const net::FormFile* screenshot) const {
  json::Writer jw;
  jw.Value(data);
  auto text = jw.Finish();
  if (!text) return Fail(Error::Wrap(text.error(), "marshaling data part"));

  net::MultipartWriter body;
  body.AddTypedField("data", *text, "application/json");
  if (screenshot != nullptr) {
    const std::string name = screenshot->filename.empty() ? "screenshot.png" : screenshot->filename;
    if (!screenshot->temp_path.empty()) {
      if (auto st = body.AddFileFromPath("files", name, screenshot->temp_path); !st) {
        return Fail(Error::Wrap(st.error(), "copying screenshot"));
      }
    } else {
      body.AddFile("files", name, screenshot->content);
    }
  }
  const std::string content_type = body.ContentType();
  return PostMultipart(ctx, url, run.AuthToken, content_type, body.Finish(), label);
}

Result<std::string> Frame::PostMultipart(const ::corvalt::Context& ctx, std::string_view url,
                                         std::string_view token, std::string_view content_type,
                                         net::RequestBody body, std::string_view label) const {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Failf("creating request: unsupported protocol scheme in {}", Quote(url));
  }
  net::ClientRequest r;
  r.method = "POST";
  r.url = std::string(url);
  r.headers.Set("Content-Type", std::string(content_type));
  if (!token.empty()) r.headers.Set("Authorization", fmt::format("Bearer {}", token));
  r.body = std::move(body);
  auto resp = http_->Do(ctx, std::move(r));
  if (!resp) return Fail(Error::Wrap(resp.error(), fmt::format("calling {}", label)));
  auto text = resp->ReadBody(options_.max_reply_body);
  if (!text) return Fail(Error::Wrap(text.error(), "reading response"));
  if (resp->status != 200) {
    return Failf("{} returned status {}: {}", label, resp->status, *text);
  }
  return std::move(*text);
}

std::string EffectiveAppType(const subtree::Context& run) {
  if (run.ApplicationType == "Unified" && !run.ResolvedAppType.empty()) {
    return run.ResolvedAppType;
  }
  return run.ApplicationType;
}

std::string Marshal(const nlohmann::json& value) {
  json::Writer jw;
  jw.Value(value);
  auto out = jw.Finish();
  return out ? *out : "null";
}

void WriteJSONValue(net::ResponseWriter& w, int status, const nlohmann::json& value) {
  httpx::WriteJSON(w, status, [&](json::Writer& jw) { jw.Value(value); });
}

Status DecodeKeyMap(std::string_view body, nlohmann::json& out) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  if (!v->is_object() && !v->is_null()) {
    return Failf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                 json::TypeName(*v));
  }
  out = std::move(*v);
  return Ok();
}

// ---- FieldReader ---------------------------------------------------------------------------

Result<FieldReader> FieldReader::Of(const nlohmann::json& v, std::string_view record) {
  if (v.is_null()) return FieldReader(nullptr, std::string(record));
  if (!v.is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type {}", json::TypeName(v), record);
  }
  return FieldReader(&v, std::string(record));
}

const nlohmann::json* FieldReader::Find(std::string_view key) const {
  if (v_ == nullptr) return nullptr;
  auto it = v_->find(key);
  if (it == v_->end() || it->is_null()) return nullptr;
  return &*it;
}

Error FieldReader::TypeError(std::string_view key, const nlohmann::json& got,
                             std::string_view type) const {
  std::string what = json::TypeName(got);
  if (got.is_number()) what = "number " + got.dump();
  return Error::New(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                what, record_, key, type));
}

Status FieldReader::Str(std::string_view key, std::string& out) const {
  const auto* v = Find(key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, *v, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status FieldReader::Int(std::string_view key, int64_t& out) const {
  std::optional<int64_t> o;
  if (auto st = Int(key, o); !st) return st;
  if (o) out = *o;
  return Ok();
}

Status FieldReader::Int(std::string_view key, std::optional<int64_t>& out) const {
  const auto* v = Find(key);
  if (v == nullptr) return Ok();
  auto n = json::ReadInt(*v);
  if (!n) return Fail(TypeError(key, *v, "int64"));
  out = *n;
  return Ok();
}

Status FieldReader::Bool(std::string_view key, bool& out) const {
  const auto* v = Find(key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(key, *v, "bool"));
  out = v->get<bool>();
  return Ok();
}

Result<const nlohmann::json*> FieldReader::Object(std::string_view key) const {
  const auto* v = Find(key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) return Fail(TypeError(key, *v, "object"));
  return v;
}

Result<const nlohmann::json*> FieldReader::Array(std::string_view key) const {
  const auto* v = Find(key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) return Fail(TypeError(key, *v, "array"));
  return v;
}

const nlohmann::json* FieldReader::Any(std::string_view key) const { return Find(key); }

// ---- recorded elements ---------------------------------------------------------------------

std::optional<UIIdentifierEntry> DecodeUIIdentifierEntry(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v || !v->is_object()) return std::nullopt;
  UIIdentifierEntry e{std::move(*v), nullptr};
  auto it = e.entry.find("uiIdentifierEntity");
  if (it != e.entry.end() && it->is_object()) e.entity = &*it;
  return e;
}

std::string TextMember(const nlohmann::json* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return "";
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

namespace {

// The next code point of UTF-8 text at `i` and its length; invalid bytes count as one.
uint32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  int n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  uint32_t r = c & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  len = static_cast<size_t>(n);
  return r;
}

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string TrimUnicode(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t len;
    if (!IsUnicodeSpace(DecodeRune(s, begin, len))) break;
    begin += len;
  }
  // Walk forward to find the end of the last non-space rune.
  size_t last = begin;
  for (size_t i = begin; i < end;) {
    size_t len;
    const bool space = IsUnicodeSpace(DecodeRune(s, i, len));
    i += len;
    if (!space) last = i;
  }
  return std::string(s.substr(begin, last - begin));
}

std::string CollapseText(std::string_view s) {
  std::string out;
  size_t runes = 0;
  bool pending_blank = false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const bool space = IsUnicodeSpace(DecodeRune(s, i, len));
    if (space) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) {
        if (runes == 200) break;
        out.push_back(' ');
        ++runes;
        pending_blank = false;
      }
      if (runes == 200) break;
      out.append(s.substr(i, len));
      ++runes;
    }
    i += len;
  }
  return out;
}

std::string PlainText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

bool RecordedTarget::HasFact() const {
  return !name.empty() || !locator_type.empty() || !locator_value.empty() || !tag.empty() ||
         !text.empty() || !attributes.empty() || !cropped_screenshot_url.empty();
}

std::map<std::string, std::string> WhitelistAttributes(const nlohmann::json* attrs) {
  static constexpr std::array<std::string_view, 14> kKept = {
      "id",  "class",       "name",  "type",       "role",        "href",      "title",
      "alt", "placeholder", "value", "aria-label", "data-testid", "data-test", "data-qa"};
  std::map<std::string, std::string> out;
  if (attrs == nullptr || !attrs->is_object()) return out;
  for (auto key : kKept) {
    auto it = attrs->find(key);
    if (it == attrs->end() || it->is_null()) continue;
    std::string text = CollapseText(PlainText(*it));
    if (!text.empty()) out.emplace(std::string(key), std::move(text));
  }
  return out;
}

RecordedTarget RecordedTargetFromEntry(const UIIdentifierEntry& e) {
  RecordedTarget t;
  auto first = [](std::initializer_list<std::string> values) {
    for (const auto& v : values) {
      if (!v.empty()) return v;
    }
    return std::string();
  };
  const nlohmann::json* entry = &e.entry;
  t.name =
      first({TrimUnicode(TextMember(entry, "uiIdentifierName")),
             TrimUnicode(TextMember(e.entity, "name")), TrimUnicode(TextMember(entry, "name"))});
  t.locator_type = first({TrimUnicode(TextMember(e.entity, "locatorType")),
                          TrimUnicode(TextMember(entry, "findByType")),
                          TrimUnicode(TextMember(entry, "locatorType"))});
  t.locator_value = first({TrimUnicode(TextMember(e.entity, "definition")),
                           TrimUnicode(TextMember(entry, "uiIdentifierDefinition")),
                           TrimUnicode(TextMember(entry, "definition"))});
  if (e.entity != nullptr) {
    auto it = e.entity->find("currentElement");
    if (it != e.entity->end() && it->is_object()) {
      const nlohmann::json& cur = *it;
      t.tag = TrimUnicode(TextMember(&cur, "tag"));
      t.text = CollapseText(TrimUnicode(TextMember(&cur, "textContent")));
      auto attrs = cur.find("attribute");
      if (attrs != cur.end()) t.attributes = WhitelistAttributes(&*attrs);
    }
  }
  return t;
}

std::optional<RecordedTarget> RecordedTargetFromUIIdentifiers(const stepresult::RawMap& map) {
  // std::map visits its keys in ascending byte order.
  for (const auto& [key, raw] : map) {
    auto e = DecodeUIIdentifierEntry(raw);
    if (!e) continue;
    auto t = RecordedTargetFromEntry(*e);
    if (t.HasFact()) return t;
  }
  return std::nullopt;
}

}  // namespace corvalt::agent::autoheal
