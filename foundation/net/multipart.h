// multipart/form-data: a streaming reader of parts, a form reader that keeps small contents in
// memory and spills large files to temporary files, and a writer whose body streams file
// contents from disk with an exact length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/net/client.h"
#include "foundation/net/http.h"

namespace corvalt::net {

extern const Error kErrMultipartTooLarge;  // "multipart: message too large"
extern const Error kErrNotMultipart;       // "request Content-Type isn't multipart/form-data"

// The boundary parameter of a "multipart/..." content type.
Result<std::string> MultipartBoundary(std::string_view content_type);

// Reads the parts of a multipart body one after the other.
class MultipartReader {
 public:
  struct Part {
    Headers headers;
    std::string form_name;  // "name" of Content-Disposition
    // "filename" of Content-Disposition without any directory; nullopt for a plain field.
    std::optional<std::string> filename;
  };

  MultipartReader(BodyReader& body, std::string boundary, size_t max_header_bytes = 16 << 10);

  // The next part (skipping what is left of the current one), or nullopt after the last.
  Result<std::optional<Part>> NextPart();
  // Content of the current part: 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  Status Fill(size_t want);

  BodyReader& body_;
  std::string delim_;  // "\r\n--" + boundary
  size_t max_header_bytes_;
  std::string buf_;
  size_t pos_ = 0;
  bool body_eof_ = false;
  bool in_part_ = false;
  bool part_done_ = false;
  bool finished_ = false;
};

struct MultipartLimits {
  // Bytes of part contents held in memory; a file that does not fit goes to a temporary file.
  // Plain fields always stay in memory and may use 10 MiB beyond this.
  size_t max_memory = 32 << 20;
  // The whole body.
  int64_t max_total = 256 << 20;
  size_t max_parts = 1000;
  size_t max_header_bytes = 16 << 10;
  // Where temporary files go; the system's temporary folder when empty.
  std::filesystem::path temp_dir;
};

struct FormFile {
  std::string field;
  std::string filename;
  Headers headers;
  int64_t size = 0;
  std::string content;              // the content when it was kept in memory
  std::filesystem::path temp_path;  // the temporary file holding it otherwise

  // The content, from memory or from the temporary file.
  Result<std::string> ReadAll() const;
};

class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(MultipartForm&&) noexcept = default;
  MultipartForm& operator=(MultipartForm&& other) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  // Removes the temporary files.
  ~MultipartForm();

  std::optional<std::string> Value(std::string_view name) const;
  const FormFile* File(std::string_view name) const;

  std::vector<std::pair<std::string, std::string>> values;  // in body order
  std::vector<FormFile> files;

 private:
  void RemoveTempFiles();
};

// Reads a whole form within `limits`. Errors: kErrMultipartTooLarge past a limit, and
// "multipart: ..." texts for malformed bodies.
Result<MultipartForm> ReadMultipartForm(BodyReader& body, std::string_view boundary,
                                        const MultipartLimits& limits = {});
// The same for a request; kErrNotMultipart unless its type is multipart/form-data.
Result<MultipartForm> ReadMultipartForm(Request& req, const MultipartLimits& limits = {});

// Builds a multipart/form-data body. File parts added from a path are read only while the
// body is sent.
class MultipartWriter {
 public:
  MultipartWriter();  // with a random boundary
  explicit MultipartWriter(std::string boundary);

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=..."
  std::string ContentType() const;

  void AddField(std::string_view name, std::string_view value);
  // A field (no file name) whose part declares its own Content-Type ("application/json").
  void AddTypedField(std::string_view name, std::string_view value, std::string_view content_type);
  void AddFile(std::string_view field, std::string_view filename, std::string content,
               std::string_view content_type = "application/octet-stream");
  // Fails when the file cannot be opened or sized now ("open <path>: ...").
  Status AddFileFromPath(std::string_view field, std::string_view filename,
                         const std::filesystem::path& path,
                         std::string_view content_type = "application/octet-stream");

  // The finished body (closing boundary added) with its exact length. The writer is spent.
  RequestBody Finish();

 private:
  struct Segment {
    std::string bytes;
    std::filesystem::path file;  // streamed from disk when set
    int64_t file_size = 0;
  };
  void AddPartHeader(std::string_view field, std::optional<std::string_view> filename,
                     std::string_view content_type);

  std::string boundary_;
  std::vector<Segment> segments_;
};

}  // namespace corvalt::net
