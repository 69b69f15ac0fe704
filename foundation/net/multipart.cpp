/*
 * Reads and writes multipart/form-data bodies. For reading, a pull parser works over one buffer:
 * NextPart moves to a part and takes its headers, Read hands out that part's content, and
 * ReadMultipartForm loops over both to collect fields and files, with file content kept in memory
 * up to a budget and in temporary files beyond it. For writing, parts are gathered as segments,
 * each either bytes or a path, and Finish turns them into a streamed body of known length. A form
 * owns its temporary files and removes them when destroyed.
 */
#include "foundation/net/multipart.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include "foundation/base/strings.h"
#include "foundation/os/file.h"

namespace corvalt::net {

// Returned alike when the body, a header block, the number of parts or the field values exceed
// their limit, so that a caller can tell this from malformed input.
const Error kErrMultipartTooLarge = Error::New("multipart: message too large");
const Error kErrNotMultipart = Error::New("request Content-Type isn't multipart/form-data");

namespace {

// Room that plain fields get beyond the memory limit, so that a form whose files fill the
// memory budget can still carry its small fields.
constexpr size_t kValueAllowance = 10 << 20;
// Also the size of buffers on the stack. While ReadMultipartForm skips a part, its own buffer, the
// one in NextPart and the one in Fill are live together, 96 KiB in all.
constexpr size_t kReadChunk = 32 << 10;

// Two lower-case digits per byte, so RandomHex(12) gives 24 characters. Each thread has its own
// generator, so calls need no lock.
std::string RandomHex(size_t bytes) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  out.reserve(bytes * 2);
  for (size_t i = 0; i < bytes; ++i) {
    out += fmt::format("{:02x}", static_cast<unsigned>(rng() & 0xff));
  }
  return out;
}

// Gives -1 for anything but a hex digit. HeaderParams tests for that before it combines two
// digits, so "%zz" stays in the value as it is.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parameters of a header value such as `form-data; name="a"; filename="b.png"`. Names are
// lower-cased; quoted values lose their quotes and backslash escapes; "name*" values in the
// extended form (charset''percent-encoded) are decoded and stored under "name".
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view v,
                                                              std::string* first) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t semi = v.find(';');
  if (first) *first = ToLower(TrimSpace(v.substr(0, semi)));
  // Without a semicolon the whole text went to `first`; starting at the end then skips the loop,
  // and the result is empty.
  size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = ToLower(TrimSpace(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      ++i;  // closing quote
      // Text between the closing quote and the next semicolon is dropped. If the quote was never
      // closed, `i` is one past the end here; find then returns npos and the loop ends.
      size_t next = v.find(';', i);
      i = next == std::string_view::npos ? v.size() : next + 1;
    } else {
      size_t next = v.find(';', i);
      value =
          std::string(TrimSpace(v.substr(i, next == std::string_view::npos ? v.npos : next - i)));
      i = next == std::string_view::npos ? v.size() : next + 1;
    }
    if (!key.empty() && key.back() == '*') {
      key.pop_back();
      // "UTF-8''a%20b.png" becomes "a b.png": what stands before the two quotes is dropped, and
      // the decoded bytes are not converted from that charset.
      size_t q = value.find("''");
      if (q != std::string::npos) {
        std::string decoded;
        for (size_t k = q + 2; k < value.size(); ++k) {
          if (value[k] == '%' && k + 2 < value.size() && Hex(value[k + 1]) >= 0 &&
              Hex(value[k + 2]) >= 0) {
            decoded.push_back(static_cast<char>(Hex(value[k + 1]) * 16 + Hex(value[k + 2])));
            k += 2;
          } else {
            decoded.push_back(value[k]);
          }
        }
        value = std::move(decoded);
      }
      std::erase_if(out, [&](const auto& p) { return p.first == key; });  // the extended form wins
    } else if (std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == key; })) {
      // The first plain value for a name stands. This also keeps a decoded "name*" value when the
      // plain form comes after it.
      continue;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Keeps an absent parameter apart from an empty one: a part with filename="" is still a file,
// while one without the parameter is a plain field.
std::optional<std::string> Param(const std::vector<std::pair<std::string, std::string>>& ps,
                                 std::string_view key) {
  for (const auto& [k, v] : ps) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// A client's file name is only a label: no folder part of it is kept, so that it can never
// point anywhere when a component uses it to name a file.
std::string BaseName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// Counts the body and fails past the limit.
class LimitedReader final : public BodyReader {
 public:
  LimitedReader(BodyReader& in, int64_t limit) : in_(in), limit_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto got = in_.Read(buf, n);
    if (!got) return got;
    read_ += static_cast<int64_t>(*got);
    // Exactly `limit_` bytes still pass, and a negative limit turns the check off. The count is
    // taken on the raw body, so boundaries, part headers and ignored parts use up the limit too.
    if (limit_ >= 0 && read_ > limit_) return Fail(kErrMultipartTooLarge);
    return got;
  }

 private:
  BodyReader& in_;
  int64_t limit_;
  int64_t read_ = 0;
};

}  // namespace

// Takes any multipart subtype; the overload of ReadMultipartForm for requests is what insists on
// form-data. The boundary keeps its case, because HeaderParams lower-cases names but not values.
Result<std::string> MultipartBoundary(std::string_view content_type) {
  std::string media;
  auto params = HeaderParams(content_type, &media);
  if (media.rfind("multipart/", 0) != 0) {
    return Failf("content type {} is not multipart", Quote(media));
  }
  auto b = Param(params, "boundary");
  if (!b || b->empty()) return Failf("no multipart boundary param in Content-Type");
  if (b->size() > 200) return Failf("multipart boundary too long");
  return *b;
}

// ---------------------------------------------------------------------------------------------
// Streaming reader

MultipartReader::MultipartReader(BodyReader& body, std::string boundary, size_t max_header_bytes)
    : body_(body), delim_("\r\n--" + boundary), max_header_bytes_(max_header_bytes) {
  // The first delimiter may open the body without a line break before it.
  buf_ = "\r\n";
}

// Reads until `want` unread bytes lie at `pos_` or the body ends. The end of the body is not an
// error here, so a caller has to check what it got.
Status MultipartReader::Fill(size_t want) {
  // Consumed bytes are dropped only after more than 256 KiB of them, which saves shifting the rest
  // on each call. Dropping them moves every offset, so a position found before a Fill must be
  // searched for again afterwards.
  if (pos_ > (256 << 10)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  while (buf_.size() - pos_ < want && !body_eof_) {
    char chunk[kReadChunk];
    auto n = body_.Read(chunk, sizeof chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      body_eof_ = true;
      break;
    }
    buf_.append(chunk, *n);
  }
  return Ok();
}

namespace {

// kUndecided means that the delimiter text ends the buffer and the byte that would confirm it has
// not been read. Whatever the answer, no delimiter starts between `from` and `*at`, so those bytes
// can be handed out or skipped.
enum class Scan { kFound, kUndecided, kNone };

// Looks for a delimiter at or after `from`. A delimiter must be followed by "--", blanks or a
// line break; "\r\n--abcdef" is content when the boundary is "abc".
Scan FindDelimiter(const std::string& buf, const std::string& delim, size_t from, bool eof,
                   size_t* at) {
  for (size_t p = buf.find(delim, from); p != std::string::npos; p = buf.find(delim, p + 1)) {
    size_t after = p + delim.size();
    if (after >= buf.size()) {
      *at = p;
      // At the end of the body no byte can follow that would rule the delimiter out.
      return eof ? Scan::kFound : Scan::kUndecided;
    }
    char c = buf[after];
    if (c == '-' || c == '\r' || c == '\n' || c == ' ' || c == '\t') {
      *at = p;
      return Scan::kFound;
    }
  }
  // A delimiter may begin in the last bytes and continue in data not read yet.
  size_t keep = delim.size() - 1;
  *at = buf.size() > from + keep ? buf.size() - keep : from;
  // With the boundary "abc" the delimiter has 7 bytes and `keep` is 6: a buffer of 100 bytes
  // searched from 0 gives 94. If 6 bytes or fewer are left, `*at` equals `from` and the caller has
  // to read on.
  return Scan::kNone;
}

}  // namespace

// Returns 0 at the end of the part and also when no part is open. The delimiter is left unread at
// `pos_`, where NextPart looks for it. A call may give fewer than `n` bytes: what is known to be
// content goes out before more is read.
Result<size_t> MultipartReader::Read(char* out, size_t n) {
  if (!in_part_ || part_done_ || n == 0) return 0;
  for (;;) {
    size_t at = 0;
    Scan s = FindDelimiter(buf_, delim_, pos_, body_eof_, &at);
    if (s == Scan::kFound && at == pos_) {
      part_done_ = true;
      return 0;
    }
    if (at > pos_) {
      size_t k = std::min(n, at - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    // A body that stops before the delimiter is an error and not the end of the part, so a cut-off
    // upload is never taken for a complete one.
    if (body_eof_) return Failf("multipart: unexpected EOF");
    if (auto st = Fill(buf_.size() - pos_ + kReadChunk); !st) return Fail(st.error());
  }
}

// Gives no value once the closing delimiter is seen, and the same on later calls. Content of the
// current part that the caller left unread is read and dropped first, so a part can be skipped by
// simply calling this again.
Result<std::optional<MultipartReader::Part>> MultipartReader::NextPart() {
  if (finished_) return std::nullopt;
  if (in_part_) {
    char scratch[kReadChunk];
    for (;;) {
      auto k = Read(scratch, sizeof scratch);
      if (!k) return Fail(k.error());
      if (*k == 0) break;
    }
  }
  // Skip to the next delimiter (the preamble before the first part).
  for (;;) {
    size_t at = 0;
    Scan s = FindDelimiter(buf_, delim_, pos_, body_eof_, &at);
    if (s == Scan::kFound) {
      pos_ = at + delim_.size();
      break;
    }
    // These bytes cannot begin a delimiter. Passing them now means that they are not searched
    // again and that Fill can drop a long preamble piece by piece.
    pos_ = at;
    if (body_eof_) return Failf("multipart: NextPart: EOF");
    if (auto st = Fill(buf_.size() - pos_ + kReadChunk); !st) return Fail(st.error());
  }
  // Stays false until the headers are parsed: if a check below fails, Read returns 0 and does not
  // hand out header bytes as content.
  in_part_ = false;
  part_done_ = false;
  // Two bytes tell the closing "--" from a line break. If the body ends sooner, compare sees a
  // shorter text, which does not match.
  if (auto st = Fill(2); !st) return Fail(st.error());
  if (buf_.compare(pos_, 2, "--") == 0) {
    finished_ = true;
    return std::nullopt;
  }
  // Blanks may follow the boundary before its line break.
  for (;;) {
    while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t')) ++pos_;
    if (pos_ < buf_.size() || body_eof_) break;
    if (auto st = Fill(1); !st) return Fail(st.error());
  }
  if (auto st = Fill(2); !st) return Fail(st.error());
  if (buf_.compare(pos_, 2, "\r\n") != 0) {
    return Failf("multipart: expecting a new line after the boundary");
  }
  pos_ += 2;

  // Header block: lines up to an empty line.
  size_t end = std::string::npos;
  for (;;) {
    // A part without headers starts with its empty line. The search below wants two line breaks in
    // a row and would run on into the content.
    if (buf_.compare(pos_, 2, "\r\n") == 0) {
      end = pos_;
      break;
    }
    end = buf_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) {
      // Moves `end` to the empty line, as in the case above, and leaves the last header's line
      // break in the block. For "A: b" and two line breaks at offset 0, find gives 4, `end`
      // becomes 6 and the content starts at 8.
      end += 2;
      break;
    }
    if (buf_.size() - pos_ > max_header_bytes_) return Fail(kErrMultipartTooLarge);
    if (body_eof_) return Failf("multipart: unexpected EOF in part header");
    // `want` includes what is already unread, so each pass gets new bytes or reaches the end of
    // the body. A bare 1024 would be met by a longer unfinished block without reading, and the
    // loop would never end.
    if (auto st = Fill(buf_.size() - pos_ + 1024); !st) return Fail(st.error());
  }
  // Needed besides the check in the loop: a single Fill can bring in an oversized block together
  // with its end, and the loop is then left before its own check.
  if (end - pos_ > max_header_bytes_) return Fail(kErrMultipartTooLarge);
  Part part;
  std::string_view block(buf_.data() + pos_, end - pos_);
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Failf("multipart: malformed part header line {}", Quote(line));
    }
    part.headers.Add(std::string(TrimSpace(line.substr(0, colon))),
                     std::string(TrimSpace(line.substr(colon + 1))));
  }
  pos_ = end + 2;
  if (auto cd = part.headers.Get("Content-Disposition")) {
    std::string kind;
    auto params = HeaderParams(*cd, &kind);
    if (kind == "form-data") {
      // A missing name becomes an empty one, which ReadMultipartForm takes as a sign to ignore the
      // part.
      part.form_name = Param(params, "name").value_or("");
      if (auto fn = Param(params, "filename")) part.filename = BaseName(*fn);
    }
  }
  in_part_ = true;
  return part;
}

// ---------------------------------------------------------------------------------------------
// Forms

Result<std::string> FormFile::ReadAll() const {
  if (temp_path.empty()) return content;
  auto in = os::OpenFile(temp_path, "rb");
  if (!in) return Fail(in.error());
  std::string out;
  out.resize(static_cast<size_t>(size));
  // `size` was counted while the part was read, so a temporary file that has become shorter since
  // then gives an error and not a shorter result.
  if (std::fread(out.data(), 1, out.size(), in->get()) != out.size()) {
    return Failf("read {}: short read", temp_path.string());
  }
  return out;
}

// The files held so far are deleted before their paths are overwritten, as nothing could find them
// afterwards. Without the self check a form assigned to itself would delete its own files.
MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
  if (this != &other) {
    RemoveTempFiles();
    values = std::move(other.values);
    files = std::move(other.files);
  }
  return *this;
}

MultipartForm::~MultipartForm() { RemoveTempFiles(); }

// Failures to remove are ignored, since the destructor and the noexcept assignment call this.
// Paths are cleared, so a second call does nothing; a file that was spilled to disk has to be read
// before the first.
void MultipartForm::RemoveTempFiles() {
  for (auto& f : files) {
    if (!f.temp_path.empty()) {
      std::error_code ec;
      std::filesystem::remove(f.temp_path, ec);
      f.temp_path.clear();
    }
  }
}

std::optional<std::string> MultipartForm::Value(std::string_view name) const {
  for (const auto& [k, v] : values) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// The first file with this name, or null. The pointer leads into `files`, so it must not outlive
// the form or a change to that list.
const FormFile* MultipartForm::File(std::string_view name) const {
  for (const auto& f : files) {
    if (f.field == name) return &f;
  }
  return nullptr;
}

namespace {

// A file only this process may read, created so that it never replaces an existing one.
class TempFile {
 public:
  static Result<TempFile> Create(const std::filesystem::path& dir) {
    std::error_code ec;
    auto base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
    if (ec) return Failf("multipart: temporary folder: {}", ec.message());
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto path = base / ("corvalt-multipart-" + RandomHex(12));
      auto opened = os::OpenFile(path, "wbx");
      FILE* f = opened ? opened->release() : nullptr;
      if (!f) {
        if (errno == EEXIST) continue;
        return Failf("multipart: create temporary file: {}",
                     std::generic_category().message(errno));
      }
      std::filesystem::permissions(
          path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
          std::filesystem::perm_options::replace, ec);
      return TempFile(f, path);
    }
    return Failf("multipart: create temporary file: no free name");
  }

  // A null `f_` marks an object that owns nothing: the source's destructor then neither closes nor
  // removes the file.
  TempFile(TempFile&& o) noexcept : f_(std::exchange(o.f_, nullptr)), path_(std::move(o.path_)) {}
  ~TempFile() {
    // Still open means that Keep was not reached, for example because reading the part failed, so
    // the partial file is removed.
    if (f_) {
      std::fclose(f_);
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }

  Status Write(std::string_view data) {
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) {
      return Failf("multipart: write temporary file: {}", std::generic_category().message(errno));
    }
    return Ok();
  }

  // Closes the file and hands its path over; the caller removes it from then on.
  Result<std::filesystem::path> Keep() {
    // Closing writes out what is still buffered, so a full disk may show up only here. `f_` is
    // null from now on and the destructor does nothing, which is why the failure branch removes
    // the file itself.
    int rc = std::fclose(std::exchange(f_, nullptr));
    if (rc != 0) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      return Failf("multipart: close temporary file: {}", std::generic_category().message(errno));
    }
    return path_;
  }

 private:
  TempFile(FILE* f, std::filesystem::path path) : f_(f), path_(std::move(path)) {}
  FILE* f_;
  std::filesystem::path path_;
};

}  // namespace

Result<MultipartForm> ReadMultipartForm(BodyReader& body, std::string_view boundary,
                                        const MultipartLimits& limits) {
  LimitedReader limited(body, limits.max_total);
  MultipartReader reader(limited, std::string(boundary), limits.max_header_bytes);
  // On an early return this form removes the files already finished, and `spill` below removes the
  // one being written.
  MultipartForm form;
  size_t mem_left = limits.max_memory;
  // Fields and files have separate budgets. With `max_memory` at 32 MiB, fields may take 42 MiB
  // together and file content 32 MiB, so a form can hold 74 MiB of content in memory.
  size_t values_left = limits.max_memory + kValueAllowance;
  size_t parts = 0;
  char chunk[kReadChunk];
  for (;;) {
    auto next = reader.NextPart();
    if (!next) return Fail(next.error());
    if (!*next) break;
    // Counted before the part is looked at, so parts that are ignored below use up the limit as
    // well.
    if (++parts > limits.max_parts) return Fail(kErrMultipartTooLarge);
    auto& part = **next;
    if (part.form_name.empty()) continue;  // not a form field: ignored, as browsers never send it

    if (!part.filename) {
      std::string value;
      for (;;) {
        auto n = reader.Read(chunk, sizeof chunk);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        if (value.size() + *n > values_left) return Fail(kErrMultipartTooLarge);
        value.append(chunk, *n);
      }
      values_left -= value.size();
      form.values.emplace_back(std::move(part.form_name), std::move(value));
      continue;
    }

    FormFile file;
    file.field = std::move(part.form_name);
    file.filename = std::move(*part.filename);
    file.headers = std::move(part.headers);
    std::optional<TempFile> spill;
    for (;;) {
      auto n = reader.Read(chunk, sizeof chunk);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      std::string_view piece(chunk, *n);
      // The piece that breaks the budget sends the whole file to disk: first what was held in
      // memory, then this piece and the later ones. With 100 KiB left and pieces of 32 KiB, that
      // is the fourth, since 96 + 32 is more than 100.
      if (!spill && file.content.size() + piece.size() > mem_left) {
        auto tf = TempFile::Create(limits.temp_dir);
        if (!tf) return Fail(tf.error());
        spill.emplace(std::move(*tf));
        if (auto st = spill->Write(file.content); !st) return Fail(st.error());
        file.content.clear();
        file.content.shrink_to_fit();
      }
      if (spill) {
        if (auto st = spill->Write(piece); !st) return Fail(st.error());
      } else {
        file.content.append(piece);
      }
      file.size += static_cast<int64_t>(piece.size());
    }
    if (spill) {
      auto path = spill->Keep();
      if (!path) return Fail(path.error());
      file.temp_path = std::move(*path);
    } else {
      // A spilled file is not charged, so a smaller file after it can still stay in memory.
      mem_left -= file.content.size();
    }
    form.files.push_back(std::move(file));
  }
  return form;
}

Result<MultipartForm> ReadMultipartForm(Request& req, const MultipartLimits& limits) {
  std::string media;
  HeaderParams(req.headers.GetOr("Content-Type"), &media);
  // Checked here because MultipartBoundary would let other subtypes through, such as
  // multipart/mixed. `media` is already lower-cased and free of parameters.
  if (media != "multipart/form-data") return Fail(kErrNotMultipart);
  auto boundary = MultipartBoundary(req.headers.GetOr("Content-Type"));
  if (!boundary) return Fail(boundary.error());
  if (!req.body) return Failf("multipart: request has no body");
  return ReadMultipartForm(*req.body, *boundary, limits);
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// Escapes a name for a quoted Content-Disposition parameter: backslash and quote get a
// backslash, and line breaks are percent-encoded as browsers do, so that a name can never end
// the header line.
std::string QuoteParam(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Drops line breaks so that a content type cannot begin a header line of its own: "a", a line
// break and "B: c" become "aB: c".
std::string CleanHeaderValue(std::string_view s) {
  std::string out(s);
  std::erase_if(out, [](char c) { return c == '\r' || c == '\n'; });
  return out;
}

// Sends the segments in order. A Read never crosses from one segment into the next, so short reads
// are normal; for a non-zero `n`, 0 comes only after the last segment.
class SegmentsReader final : public BodyReader {
 public:
  // A non-empty `file` makes this a file segment, and `bytes` is then not looked at.
  struct Segment {
    std::string bytes;
    std::filesystem::path file;
    int64_t file_size = 0;
  };
  explicit SegmentsReader(std::vector<Segment> segments) : segments_(std::move(segments)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    while (index_ < segments_.size()) {
      Segment& seg = segments_[index_];
      if (seg.file.empty()) {
        if (offset_ < seg.bytes.size()) {
          size_t k = std::min(n, seg.bytes.size() - offset_);
          std::memcpy(buf, seg.bytes.data() + offset_, k);
          offset_ += k;
          return k;
        }
      } else {
        if (!file_) {
          // Opened only when its turn comes, so a form with many files holds one open at a time.
          auto opened = os::OpenFile(seg.file, "rb");
          if (!opened) return Failf("multipart: {}", opened.error().Message());
          file_ = std::move(*opened);
        }
        // The length of the body was fixed in Finish, so at most `file_size` bytes are sent even
        // if the file has grown. One that has become shorter is an error, because the body can no
        // longer reach that length.
        if (static_cast<int64_t>(offset_) < seg.file_size) {
          size_t want = static_cast<size_t>(std::min<int64_t>(
              static_cast<int64_t>(n), seg.file_size - static_cast<int64_t>(offset_)));
          size_t got = std::fread(buf, 1, want, file_.get());
          if (got == 0) {
            return Failf("multipart: file {} shrank while being sent", seg.file.string());
          }
          offset_ += got;
          return got;
        }
        // Must be reset before the next segment: a file segment opens its own file only when
        // `file_` is empty.
        file_.reset();
      }
      ++index_;
      offset_ = 0;
    }
    return 0;
  }

 private:
  std::vector<Segment> segments_;
  size_t index_ = 0;
  size_t offset_ = 0;
  os::File file_;
};

}  // namespace

MultipartWriter::MultipartWriter() : boundary_(RandomHex(30)) {}
MultipartWriter::MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartWriter::ContentType() const {
  // A boundary with one of these characters goes in quotes; a bare semicolon, for instance, would
  // end the parameter early. The random default is hex digits and needs none.
  bool plain = boundary_.find_first_of("()<>@,;:\\\"/[]?= ") == std::string::npos;
  return "multipart/form-data; boundary=" + (plain ? boundary_ : "\"" + boundary_ + "\"");
}

void MultipartWriter::AddPartHeader(std::string_view field,
                                    std::optional<std::string_view> filename,
                                    std::string_view content_type) {
  // The line break before a delimiter belongs to the delimiter and not to the content, so it is
  // written here, when the next part begins, and only the first part goes without.
  std::string h = segments_.empty() ? "" : "\r\n";
  h += "--" + boundary_ + "\r\n";
  h += "Content-Disposition: form-data; name=\"" + QuoteParam(field) + "\"";
  if (filename) h += "; filename=\"" + QuoteParam(*filename) + "\"";
  h += "\r\n";
  if (filename || !content_type.empty()) {
    h += "Content-Type: " + CleanHeaderValue(content_type) + "\r\n";
  }
  h += "\r\n";
  // Callers append their content to this segment. AddFileFromPath adds a second segment instead,
  // as one segment holds either bytes or a path.
  segments_.push_back({std::move(h), {}, 0});
}

void MultipartWriter::AddTypedField(std::string_view name, std::string_view value,
                                    std::string_view content_type) {
  AddPartHeader(name, std::nullopt, content_type);
  segments_.back().bytes.append(value);
}

void MultipartWriter::AddField(std::string_view name, std::string_view value) {
  AddPartHeader(name, std::nullopt, "");
  segments_.back().bytes.append(value);
}

void MultipartWriter::AddFile(std::string_view field, std::string_view filename,
                              std::string content, std::string_view content_type) {
  AddPartHeader(field, filename, content_type);
  segments_.back().bytes.append(content);
}

Status MultipartWriter::AddFileFromPath(std::string_view field, std::string_view filename,
                                        const std::filesystem::path& path,
                                        std::string_view content_type) {
  // Opened only to report an unreadable file now and not in the middle of sending. Both checks
  // come before AddPartHeader, so a failure leaves the writer unchanged. Only path and size are
  // kept: the file has to stay in place until the body is read.
  if (auto probe = os::OpenFile(path, "rb"); !probe) return Fail(probe.error());
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Failf("stat {}: {}", path.string(), ec.message());
  AddPartHeader(field, filename, content_type);
  segments_.push_back({{}, path, static_cast<int64_t>(size)});
  return Ok();
}

// Closes the form and empties the writer. With the boundary "abc" and one field a=1, the part
// header has 51 bytes, the value 1 and the closing delimiter 11, so `length` is 63.
RequestBody MultipartWriter::Finish() {
  std::string close = segments_.empty() ? "" : "\r\n";
  close += "--" + boundary_ + "--\r\n";
  segments_.push_back({std::move(close), {}, 0});
  int64_t length = 0;
  std::vector<SegmentsReader::Segment> segs;
  for (auto& s : segments_) {
    // Has to come before the moves in the next statement, which take the bytes and the path away.
    length += s.file.empty() ? static_cast<int64_t>(s.bytes.size()) : s.file_size;
    segs.push_back({std::move(s.bytes), std::move(s.file), s.file_size});
  }
  segments_.clear();
  return RequestBody::Stream(std::make_shared<SegmentsReader>(std::move(segs)), length);
}

}  // namespace corvalt::net
