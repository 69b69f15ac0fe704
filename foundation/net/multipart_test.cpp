/*
 * Checks the form reader, the part reader and the writer against one another and against
 * hand-written bodies. Form tests feed a body through a reader that can be made to return a few
 * bytes at a time, then compare values, files and errors, so a result that depended on where reads
 * split would differ between steps. Temporary files are pointed at a folder owned by the fixture,
 * where a test can see them land and disappear. The last test drives the part reader directly,
 * using small adapters to join it to body readers.
 */
#include "foundation/net/multipart.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvalt::net {
namespace {

// Hands out at most `step` bytes per read, so that delimiters and header blocks straddle reads.
class TrickleReader final : public BodyReader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once pos_ reaches the end the last term is 0, and returning 0 is how a body reader signals
    // its end. The step must be at least 1: with 0 the first read would already look like the end.
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// A failed read is reported but does not stop the test: it yields an empty string, which the
// caller's own comparison then sees.
std::string Drain(BodyReader& r) {
  auto all = r.ReadAll(1 << 30);
  EXPECT_TRUE(all) << all.error().Message();
  return all ? *all : "";
}

class MultipartTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the folder is not shared and an
  // emptiness check sees only that test's files.
  corvalt::testing::TempDir dir_{"corvalt-multipart-test"};
};

TEST_F(MultipartTest, WriterAndReaderRoundTrip) {
  auto big_path = dir_ / "screenshot.png";
  std::string big(300000, '\0');
  // 7 shares no factor with 256, so the low bytes run through all 256 values before repeating (i =
  // 256 gives 1792, again 0): NUL, CR and LF all occur in the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Content that looks like a boundary line must survive.
  MultipartWriter w("XyZ");
  // Twelve bytes replace twelve, so the size stays 300000. The text starts with the full delimiter
  // CR LF --XyZ, and only the abc after it tells the reader that this is content.
  big.replace(1000, 12, "\r\n--XyZabc\r\n");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the writer opens it to take its size.
  std::ofstream(big_path, std::ios::binary) << big;

  w.AddField("runId", "42");
  w.AddField("we\"ird\r\nname", "v");
  w.AddFile("meta", "../../etc/meta.json", "{\"a\":1}", "application/json");
  ASSERT_TRUE(w.AddFileFromPath("shot", "C:\\Users\\me\\shot.png", big_path, "image/png"));
  EXPECT_EQ(w.ContentType(), "multipart/form-data; boundary=XyZ");
  RequestBody body = w.Finish();
  std::string wire;
  char buf[4096];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    wire.append(buf, *n);
  }
  EXPECT_EQ(static_cast<int64_t>(wire.size()), body.Length());
  // The quote is escaped with a backslash and CR LF is percent-encoded, since a raw line break
  // would end the header line. The reader undoes only the backslash, which is why the name looked
  // up below still holds %0D%0A.
  EXPECT_NE(wire.find("name=\"we\\\"ird%0D%0Aname\""), std::string::npos);

  // One byte splits every delimiter, 7 is the length of CR LF --XyZ itself, and 1 MiB is more than
  // the whole body, so there the step no longer bounds a read.
  for (size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    SCOPED_TRACE(step);
    TrickleReader in(wire, step);
    MultipartLimits limits{.max_memory = 100000, .temp_dir = dir_};
    auto form = ReadMultipartForm(in, "XyZ", limits);
    ASSERT_TRUE(form) << form.error().Message();
    EXPECT_EQ(form->Value("runId"), "42");
    EXPECT_EQ(form->Value("we\"ird%0D%0Aname"), "v");
    const FormFile* meta = form->File("meta");
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->filename, "meta.json");  // never a path
    EXPECT_EQ(meta->headers.GetOr("Content-Type"), "application/json");
    EXPECT_TRUE(meta->temp_path.empty());
    EXPECT_EQ(*meta->ReadAll(), "{\"a\":1}");

    // Larger than the memory limit: kept in a private temporary file, removed with the form.
    const FormFile* shot = form->File("shot");
    ASSERT_NE(shot, nullptr);
    // The backslashes of a Windows path count as separators here, whatever system the test runs
    // on.
    EXPECT_EQ(shot->filename, "shot.png");
    EXPECT_EQ(shot->size, static_cast<int64_t>(big.size()));
    ASSERT_FALSE(shot->temp_path.empty());
    EXPECT_EQ(shot->temp_path.parent_path(), dir_);
    EXPECT_EQ(std::filesystem::status(shot->temp_path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(*shot->ReadAll() == big);
    // Copied, because shot points into form->files, which the assignment below replaces.
    auto temp = shot->temp_path;
    *form = MultipartForm();
    EXPECT_FALSE(std::filesystem::exists(temp));
  }
}

TEST_F(MultipartTest, ReadsWhatOtherWritersSend) {
  struct Case {
    const char* name;
    std::string body;
    std::string want_values;  // "k=v;" per field
    std::string want_files;   // "field:filename:content;" per file
    std::string error;        // start of the error text, "" for success
  };
  // A delimiter counts only when blanks, a line break or -- follow it: --bc stays content, while a
  // body that stops right after --b has none of these and fails. A filename parameter makes a part
  // a file even when it is empty, so that row expects f::; (field f, no name, no content) and not
  // a value.
  const Case cases[] = {
      {"preamble, blanks after the boundary and an epilogue",
       "ignored preamble\r\n--b  \r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b--"
       "\r\nepilogue",
       "x=1;", "", ""},
      {"empty value and empty file",
       "--b\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\n\r\n--b--\r\n",
       "e=;", "f::;", ""},
      {"extended file name and unquoted name",
       "--b\r\nContent-Disposition: form-data; name=up; filename=\"fallback.txt\"; "
       "filename*=UTF-8''caf%C3%A9.txt\r\n\r\ndata\r\n--b--\r\n",
       "", "up:caf\xC3\xA9.txt:data;", ""},
      {"a longer boundary-like line is content",
       "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\na\r\n--bc\r\nz\r\n--b--\r\n",
       "x=a\r\n--bc\r\nz;", "", ""},
      {"parts without a form name are skipped",
       "--b\r\nContent-Type: text/plain\r\n\r\nlost\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--b--\r\n",
       "k=v;", "", ""},
      {"cut off in a part", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\npartial", "",
       "", "multipart: unexpected EOF"},
      {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b",
       "", "", "multipart: expecting a new line"},
      {"no delimiter at all", "just text", "", "", "multipart: NextPart: EOF"},
      {"header line without colon", "--b\r\nbroken\r\n\r\nx\r\n--b--\r\n", "", "",
       "multipart: malformed part header line"},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{1} << 16}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      TrickleReader in(c.body, step);
      auto form = ReadMultipartForm(in, "b", {.temp_dir = dir_});
      if (!c.error.empty()) {
        ASSERT_FALSE(form);
        // With position 0, rfind can match only at index 0, so this is a starts-with test and the
        // rest of the message may vary.
        EXPECT_EQ(form.error().Message().rfind(c.error, 0), 0u) << form.error().Message();
        continue;
      }
      ASSERT_TRUE(form) << form.error().Message();
      std::string values, files;
      for (const auto& [k, v] : form->values) values += k + "=" + v + ";";
      for (const auto& f : form->files)
        files += f.field + ":" + f.filename + ":" + *f.ReadAll() + ";";
      EXPECT_EQ(values, c.want_values);
      EXPECT_EQ(files, c.want_files);
    }
  }
}

TEST_F(MultipartTest, EnforcesLimits) {
  auto field = [](const std::string& name, const std::string& value) {
    return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  std::string many;
  for (int i = 0; i < 5; ++i) many += field("f" + std::to_string(i), "v");
  many += "--b--\r\n";
  struct Case {
    const char* name;
    std::string body;
    MultipartLimits limits;
  };
  // Each row exceeds one limit and stays within the others. With max_memory 0 a plain field still
  // has its 10 MiB allowance, so a value of (10 << 20) + 10 bytes is 10 too many.
  const Case cases[] = {
      {"whole body", field("a", std::string(5000, 'x')) + "--b--\r\n", {.max_total = 4000}},
      {"number of parts", many, {.max_parts = 4}},
      {"plain field beyond memory and allowance",
       field("a", std::string((10 << 20) + 10, 'x')) + "--b--\r\n",
       {.max_memory = 0}},
      {"part header block",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Long: " + std::string(3000, 'h') +
           "\r\n\r\nv\r\n--b--\r\n",
       {.max_header_bytes = 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringBodyReader in(c.body);
    MultipartLimits limits = c.limits;
    limits.temp_dir = dir_;
    auto form = ReadMultipartForm(in, "b", limits);
    ASSERT_FALSE(form);
    EXPECT_TRUE(form.error().Is(kErrMultipartTooLarge)) << form.error().Message();
  }
  // Nothing is left behind by a form that failed half-way.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(MultipartTest, RequestContentTypeIsChecked) {
  struct Case {
    const char* content_type;
    const char* error;
  };
  // The type is checked before the boundary, so the first row, which lacks both, reports the type.
  // The last row succeeds: the type matches in any case, and the quotes are not part of the
  // boundary.
  const Case cases[] = {
      {"application/json", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"Multipart/Form-Data; boundary=\"b\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    StringBodyReader body(
        "--b\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--b--\r\n");
    Request req;
    req.method = "POST";
    req.headers.Add("Content-Type", c.content_type);
    // The request holds only a pointer, so body has to stay alive until the form is read.
    req.body = &body;
    auto form = ReadMultipartForm(req, {.temp_dir = dir_});
    if (*c.error) {
      ASSERT_FALSE(form);
      EXPECT_EQ(form.error().Message(), c.error);
    } else {
      ASSERT_TRUE(form) << form.error().Message();
      EXPECT_EQ(form->Value("k"), "v");
    }
  }
}

TEST_F(MultipartTest, WriterReportsMissingFilesAndStreamsParts) {
  MultipartWriter w;
  EXPECT_EQ(w.Boundary().size(), 60u);
  // The path is tried when it is added, so a missing file shows up here and not while the body is
  // being sent.
  auto st = w.AddFileFromPath("f", "x", dir_ / "missing.bin");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("open ", 0), 0u);

  MultipartWriter w2("bb");
  w2.AddField("a", "1");
  w2.AddFile("f", "n.txt", "content", "text/plain");
  RequestBody body = w2.Finish();
  struct BodyAdapter final : BodyReader {
    explicit BodyAdapter(RequestBody& b) : b_(b) {}
    Result<size_t> Read(char* buf, size_t n) override { return b_.Read(buf, n); }
    RequestBody& b_;
  } adapter(body);
  MultipartReader reader(adapter, "bb");
  auto p1 = reader.NextPart();
  // The first condition rules out an error, the second the end of the body, which is a successful
  // result holding nullopt.
  ASSERT_TRUE(p1 && *p1);
  EXPECT_EQ((*p1)->form_name, "a");
  EXPECT_FALSE((*p1)->filename);
  auto p2 = reader.NextPart();  // skips the rest of the first part
  ASSERT_TRUE(p2 && *p2);
  EXPECT_EQ((*p2)->filename, "n.txt");
  // Read returns 0 at the end of the current part, so Drain stops there and the closing boundary
  // is left for the next NextPart call.
  struct PartReader final : BodyReader {
    explicit PartReader(MultipartReader& r) : r_(r) {}
    Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }
    MultipartReader& r_;
  } part(reader);
  EXPECT_EQ(Drain(part), "content");
  auto end = reader.NextPart();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace corvalt::net
