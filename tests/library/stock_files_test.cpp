/*
 * Exercises the per-stock file routes over HTTP: writes with per-file backups and undo/redo,
 * checkpoints, listing, reading and skeletons. It also calls the PDF-to-markdown cache directly. A
 * write helper always targets 00700.HK, so most checks read back that stock's folder and its
 * _history subfolder, where backups and the _checkpoints folder are kept. Several tests snapshot
 * all_files() to prove refused requests change nothing. One test races a checkpoint restore
 * against a take, and the PdfCache fixture swaps in shell scripts as extractors that record each
 * run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "http/response.hpp"
#include "library/pdf_cache.hpp"
#include "library/stock_files.hpp"
#include "library_fixture.hpp"

namespace marlo::testing {
namespace {

using LibraryStockFiles = LibraryApiTest;
namespace pdf = library::pdf_cache;

// A one-page PDF whose page shows `text` (empty: a page with no text).
std::string tiny_pdf(const std::string& text) {
  // The content stream draws the text with a single Tj operator. With empty text the stream is
  // empty, so the page has nothing to extract.
  std::string content = text.empty() ? "" : "BT /F1 12 Tf 20 100 Td (" + text + ") Tj ET";
  // Objects are numbered from 1 in vector order, so 2 0 R, 3 0 R, 4 0 R and 5 0 R point at the
  // page tree, the page, the content stream and the font. /Length must equal the stream's byte
  // count.
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Each object's byte offset is recorded before the object is appended, because the xref table
    // lists these exact positions.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The xref holds one entry per object plus the free entry for object 0, hence objs.size()+1.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char buf[32];
    // Each entry is a ten-digit offset, generation 00000 and n, which comes to 20 bytes per line
    // with the trailing space and newline, as the format requires.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", o);
    out += buf;
  }
  // startxref holds the byte offset where the xref section began, and the trailer's /Root names
  // object 1, the catalog.
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The folder created by the first write through the helper, named code-name.
fs::path stock_dir(const LibraryApiTest& t) { return t.projects() / "stocks" / "00700.HK-腾讯控股"; }

Json write(const LibraryApiTest& t, const std::string& name, const std::string& content, Json extra = Json::object()) {
  // Every write names 00700.HK with its display name. Keys in extra override or add to the body.
  Json body = {{"stock_code", "00700.HK"}, {"stock_name", "腾讯控股"}, {"name", name}, {"content", content}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  return t.post("/api/local/stock-files/write", body).json();
}

TEST_F(LibraryStockFiles, WriteUndoRedoRoundTripKeepsBytes) {
  Json w = write(*this, "research/notes", "v1");
  ASSERT_EQ(w["code"], 200) << w.dump();
  // A name without an extension gets .md appended, and the mutation reports the same relative
  // path.
  EXPECT_EQ(w["data"]["name"], "research/notes.md");
  EXPECT_EQ(w["mutation"]["filename"], "research/notes.md");
  fs::path file = stock_dir(*this) / "research" / "notes.md";
  EXPECT_EQ(read_text(file), "v1");
  std::string first_backup = w["data"]["backup_id"];
  // The first backup of a new file holds a marker line instead of content. Undoing with it deletes
  // the file.
  EXPECT_EQ(read_text(stock_dir(*this) / "_history" / first_backup), "__MARLO_NEW_FILE_SENTINEL__\n");

  // A non-UTF-8 file is restored byte for byte.
  const std::string gbk("\xc4\xe3\xba\xc3\xff", 5);
  // The file is overwritten behind the API with non-UTF-8 bytes, so the next write's backup has to
  // keep raw bytes.
  write_text(file, gbk);
  Json w2 = write(*this, "research/notes.md", "v2");
  Json u = post("/api/local/stock-files/undo-write",
                {{"stock_code", "00700.HK"}, {"name", "research/notes.md"}, {"backup_id", w2["data"]["backup_id"]}})
               .json();
  ASSERT_EQ(u["code"], 200) << u.dump();
  EXPECT_EQ(read_text(file), gbk);
  // Undo answers a redo_backup_id, a backup of the state it replaced, so the undo can itself be
  // undone.
  EXPECT_EQ(u["data"]["deleted"], false);
  // Redo with the redo id, then undo the creation itself.
  post("/api/local/stock-files/undo-write",
       {{"stock_code", "00700.HK"}, {"name", "research/notes.md"}, {"backup_id", u["data"]["redo_backup_id"]}});
  EXPECT_EQ(read_text(file), "v2");
  // Undoing with the creation backup deletes the file and reports deleted true.
  Json del = post("/api/local/stock-files/undo-write",
                  {{"stock_code", "00700.HK"}, {"name", "research/notes.md"}, {"backup_id", first_backup}})
                 .json();
  EXPECT_EQ(del["data"]["deleted"], true);
  EXPECT_FALSE(fs::exists(file));
  // The redo id returned by that delete brings back v2.
  Json redo = post("/api/local/stock-files/undo-write", {{"stock_code", "00700.HK"},
                                                         {"name", "research/notes.md"},
                                                         {"backup_id", del["data"]["redo_backup_id"]}})
                  .json();
  EXPECT_EQ(read_text(file), "v2");
  // Each backup is used once.
  auto again = post("/api/local/stock-files/undo-write",
                    {{"stock_code", "00700.HK"}, {"name", "research/notes.md"}, {"backup_id", first_backup}});
  // first_backup was consumed by the undo above, so a second use answers 404.
  EXPECT_EQ(again.status, 404);
  // a/b/c.md lands at the top level.
  EXPECT_EQ(write(*this, "a/b/c.md", "x")["data"]["name"], "c.md");
}

TEST_F(LibraryStockFiles, BackupsAreTrimmedPerFileAndLongNamesFitTheFileSystem) {
  // Eleven writes of one file leave ten backups of it: each new backup trims that file's backups
  // to ten.
  for (int i = 0; i < 11; ++i) write(*this, "基本面.md", "v" + std::to_string(i));
  int count = 0;
  for (auto& e : fs::directory_iterator(stock_dir(*this) / "_history"))
    if (e.path().filename().string().rfind("enc-e59fbae69cace99da2.md__", 0) == 0) ++count;
  EXPECT_EQ(count, 10);

  std::string long_name;
  for (int i = 0; i < 70; ++i) long_name += "长";  // 213 bytes; its hex form alone would be 420
  // The backup id for a 213-byte name must stay within 255 bytes, a common file-name limit.
  Json w = write(*this, long_name + ".md", "x");
  ASSERT_EQ(w["code"], 200) << w.dump();
  std::string id = w["data"]["backup_id"];
  EXPECT_LE(id.size(), 255u);
  // The shortened id is still tied to its own file and to no other.
  EXPECT_TRUE(library::stock_files::backup_belongs_to(id, long_name + ".md"));
  EXPECT_FALSE(library::stock_files::backup_belongs_to(id, "基本面.md"));
}

// Undo works for every file name the write route accepts: the backup id
// encodes whatever lies outside its own alphabet.
TEST_F(LibraryStockFiles, UndoWorksForNamesWithSpacesAndPunctuation) {
  // Spaces, plus, parentheses, percent, comma, hash and bang, a nested path, a name without .md,
  // and a name shaped like an encoded backup prefix.
  for (const std::string name : {"my notes.md", "a+b (1).md", "research/x y.md", "基本 面.md", "plain.md",
                                  "enc-e59fbae69cace99da2.md", "a.b c", "100%,#!.txt"}) {
    SCOPED_TRACE(name);
    Json w1 = write(*this, name, "v1");
    ASSERT_EQ(w1["code"], 200) << w1.dump();
    const std::string rel = w1["data"]["name"];
    // The second write uses the name the first one answered, because the server may add .md or
    // move a nested path to the top.
    Json w2 = write(*this, rel, "v2");
    ASSERT_TRUE(w2["data"].contains("backup_id")) << w2.dump();
    const std::string id = w2["data"]["backup_id"];
    // Every id the write route hands out must pass is_valid_backup_id, otherwise undo-write would
    // refuse it.
    EXPECT_TRUE(library::stock_files::is_valid_backup_id(id)) << id;
    auto u = post("/api/local/stock-files/undo-write", {{"stock_code", "00700.HK"}, {"name", rel}, {"backup_id", id}});
    ASSERT_EQ(u.status, 200) << u.body;
    EXPECT_EQ(read_text(stock_dir(*this) / rel), "v1");
  }
  // A file whose own name looks like an encoded one never takes another file's backups.
  Json w = write(*this, "基本面.md", "x");
  // A plain file literally named like the encoded prefix must not be able to claim the backups of
  // 基本面.md.
  EXPECT_FALSE(library::stock_files::backup_belongs_to(w["data"]["backup_id"].get<std::string>(),
                                                        "enc-e59fbae69cace99da2.md"));
  // Backups named before spaces and punctuation were encoded still undo.
  write_text(stock_dir(*this) / "_history" / "enc-e59fbae69cace99da2.md__1700000000000__abcd.bak", "from an old backup");
  // An id in the older form, with the encoded-name prefix and a .bak suffix, is still accepted for
  // its file.
  auto old = post("/api/local/stock-files/undo-write", {{"stock_code", "00700.HK"},
                                                        {"name", "基本面.md"},
                                                        {"backup_id", "enc-e59fbae69cace99da2.md__1700000000000__abcd.bak"}});
  ASSERT_EQ(old.status, 200) << old.body;
  EXPECT_EQ(read_text(stock_dir(*this) / "基本面.md"), "from an old backup");
}

TEST_F(LibraryStockFiles, HostileNamesCodesAndIdsAreRefused) {
  // other's backup id is valid but belongs to b.md, so using it to undo a.md must be refused.
  write(*this, "a.md", "a");
  Json other = write(*this, "b.md", "b");
  // Taken after the two setup writes. Every case below must leave it unchanged.
  auto before = all_files();
  // Each case names the route under /api/local/stock-files, the body, and the status expected.
  // Notable cases: the trading plan in any spelling answers 400, the uploads folder 403, and the
  // upload route 410.
  struct Case {
    std::string what;
    std::string target;
    Json body;
    int status;
  } cases[] = {
      {"plan via write", "/write", {{"stock_code", "00700.HK"}, {"name", "交易计划.md"}, {"content", "x"}}, 400},
      {"plan without ext", "/write", {{"stock_code", "00700.HK"}, {"name", "research/交易计划"}, {"content", "x"}}, 400},
      {"plan upper ext", "/write", {{"stock_code", "00700.HK"}, {"name", "交易计划.MD"}, {"content", "x"}}, 400},
      {"uploads", "/write", {{"stock_code", "00700.HK"}, {"name", "uploads/x.md"}, {"content", "x"}}, 403},
      {"dotdot code", "/write", {{"stock_code", ".."}, {"name", "x.md"}, {"content", "x"}}, 400},
      {"sector dotdot", "/write", {{"stock_code", "sector_.."}, {"name", "x.md"}, {"content", "x"}}, 400},
      {"slash code", "/write", {{"stock_code", "a/b"}, {"name", "x.md"}, {"content", "x"}}, 400},
      {"dotdot name", "/write", {{"stock_code", "00700.HK"}, {"name", ".."}, {"content", "x"}}, 400},
      {"device name", "/write", {{"stock_code", "00700.HK"}, {"name", "NUL.md"}, {"content", "x"}}, 400},
      {"other file's backup", "/undo-write",
       {{"stock_code", "00700.HK"}, {"name", "a.md"}, {"backup_id", other["data"]["backup_id"]}}, 400},
      {"backup traversal", "/undo-write", {{"stock_code", "00700.HK"}, {"name", "a.md"}, {"backup_id", "../x.bak"}}, 400},
      {"undo the plan", "/undo-write",
       {{"stock_code", "00700.HK"}, {"name", "交易计划.md"}, {"backup_id", "enc-x.md__1__abcd.bak"}}, 400},
      {"checkpoint dotdot", "/checkpoint/restore", {{"stock_code", "00700.HK"}, {"checkpoint_id", ".."}}, 400},
      {"checkpoint slash", "/checkpoint/restore", {{"stock_code", "00700.HK"}, {"checkpoint_id", "../../x"}}, 400},
      {"rename to plan", "/rename", {{"stock_code", "00700.HK"}, {"old_name", "a.md"}, {"new_name", "交易计划"}}, 400},
      {"rename escape", "/rename", {{"stock_code", "00700.HK"}, {"old_name", "a.md"}, {"new_name", "../x.md"}}, 400},
      {"skeleton for a sector key", "/ensure-skeleton", {{"stock_code", "sector_白酒"}}, 400},
      {"metadata via write", "/write", {{"stock_code", "00700.HK"}, {"name", "_project.json"}, {"content", "{}"}}, 400},
      {"metadata via write, other case", "/write",
       {{"stock_code", "00700.HK"}, {"name", "_Project.JSON"}, {"content", "{}"}}, 400},
      {"metadata via undo", "/undo-write",
       {{"stock_code", "00700.HK"}, {"name", "_project.json"}, {"backup_id", "_project.json__1__abcd.bak"}}, 400},
      {"rename the metadata", "/rename",
       {{"stock_code", "00700.HK"}, {"old_name", "_project.json"}, {"new_name", "x.json"}}, 400},
      {"rename over the metadata", "/rename",
       {{"stock_code", "00700.HK"}, {"old_name", "a.md"}, {"new_name", "_project.json"}}, 400},
      {"upload", "/upload", Json::object(), 410},
  };
  // SCOPED_TRACE labels a failure with the case's what text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = post("/api/local/stock-files" + c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // The delete route applies the same checks to the plan file, a dot code and the metadata file.
  EXPECT_EQ(send("DELETE", "/api/local/stock-files?stock_code=00700.HK&name=" + q("交易计划.md")).status, 400);
  EXPECT_EQ(send("DELETE", "/api/local/stock-files?stock_code=..&name=x.md").status, 400);
  EXPECT_EQ(send("DELETE", "/api/local/stock-files?stock_code=00700.HK&name=_project.json").status, 400);
  EXPECT_EQ(all_files(), before);
  // a.md keeps its content even though some cases targeted it.
  EXPECT_EQ(read_text(stock_dir(*this) / "a.md"), "a");
}

TEST_F(LibraryStockFiles, CheckpointsTrimRestoreAndRedo) {
  // The project gets two ordinary files, an uploads file and a plan, so the checkpoint can be
  // shown to cover the plan but not uploads.
  write(*this, "基本面.md", "old");
  write(*this, "gone.md", "will be deleted");
  fs::create_directories(stock_dir(*this) / "uploads");
  write_text(stock_dir(*this) / "uploads" / "keep.md", "upload");
  write_text(stock_dir(*this) / "交易计划.md", "# plan v1");
  Json cp = post("/api/local/stock-files/checkpoint/take", {{"stock_code", "00700.HK"}}).json();
  ASSERT_EQ(cp["code"], 200) << cp.dump();
  EXPECT_EQ(cp["data"]["file_count"], 4);  // 基本面, gone, plan, _project.json

  write(*this, "基本面.md", "new");
  write(*this, "after.md", "created later");
  fs::remove(stock_dir(*this) / "gone.md");
  write_text(stock_dir(*this) / "uploads" / "keep.md", "upload changed");
  write_text(stock_dir(*this) / "交易计划.md", "# plan v2");

  // Restore brings back old content, recreates gone.md, deletes after.md (listed in
  // deleted_files), and leaves uploads untouched.
  Json r = post("/api/local/stock-files/checkpoint/restore",
                {{"stock_code", "00700.HK"}, {"checkpoint_id", cp["data"]["checkpoint_id"]}})
               .json();
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(r["data"]["deleted_files"], (Json{"after.md"}));
  EXPECT_EQ(read_text(stock_dir(*this) / "基本面.md"), "old");
  EXPECT_EQ(read_text(stock_dir(*this) / "gone.md"), "will be deleted");
  EXPECT_EQ(read_text(stock_dir(*this) / "交易计划.md"), "# plan v1");
  EXPECT_EQ(read_text(stock_dir(*this) / "uploads" / "keep.md"), "upload changed");
  // Restore answers a redo checkpoint of the state before it ran. Restoring that id undoes the
  // restore, including after.md and the removal of gone.md.
  std::string redo = r["data"]["redo_checkpoint_id"];
  post("/api/local/stock-files/checkpoint/restore", {{"stock_code", "00700.HK"}, {"checkpoint_id", redo}});
  EXPECT_EQ(read_text(stock_dir(*this) / "基本面.md"), "new");
  EXPECT_TRUE(fs::exists(stock_dir(*this) / "after.md"));
  EXPECT_FALSE(fs::exists(stock_dir(*this) / "gone.md"));

  // A tampered manifest is refused before anything changes: it can neither
  // reach outside the project nor delete the files it fails to list.
  fs::path cps = stock_dir(*this) / "_history" / "_checkpoints";
  struct Tampered {
    const char* name;
    const char* manifest;
  } tampered[] = {
      {"escapes", R"({"files": ["../../../../../../escape.md", "/abs.md", "_history/x.md"]})"},
      {"one bad entry", R"({"files": ["基本面.md", "../x.md"]})"},
      {"not a list", R"({"files": "基本面.md"})"},
      {"no files", R"({})"},
  };
  // Each tampered manifest sits in a folder named evil. The restore must answer 400 and leave the
  // snapshot exactly as it was.
  for (const auto& t : tampered) {
    SCOPED_TRACE(t.name);
    fs::create_directories(cps / "evil");
    write_text(cps / "evil" / "manifest.json", t.manifest);
    auto before = all_files();
    auto e = post("/api/local/stock-files/checkpoint/restore", {{"stock_code", "00700.HK"}, {"checkpoint_id", "evil"}});
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(all_files(), before);
  }
  fs::remove_all(cps / "evil");

  // Twenty-one more takes on top of the earlier ones leave exactly 20 checkpoint folders, so each
  // take trims to that limit.
  for (int i = 0; i < 21; ++i) post("/api/local/stock-files/checkpoint/take", {{"stock_code", "00700.HK"}});
  int dirs = 0;
  for (auto& d : fs::directory_iterator(cps))
    if (d.is_directory()) ++dirs;
  EXPECT_EQ(dirs, 20);
  // An unknown checkpoint id answers 404.
  EXPECT_EQ(post("/api/local/stock-files/checkpoint/restore", {{"stock_code", "00700.HK"}, {"checkpoint_id", "nope"}}).status,
            404);
}

TEST_F(LibraryStockFiles, ListingReadingAndSkeletons) {
  // A fresh skeleton creates four files. A second call finds all four existing and needs no
  // stock_name.
  auto sk = post("/api/local/stock-files/ensure-skeleton", {{"stock_code", "00700.HK"}, {"stock_name", "腾讯控股"}}).json();
  EXPECT_EQ(sk["data"]["created"].size(), 4u);
  auto sk2 = post("/api/local/stock-files/ensure-skeleton", {{"stock_code", "00700.HK"}}).json();
  EXPECT_EQ(sk2["data"]["existed"].size(), 4u);
  std::string text = read_text(stock_dir(*this) / "技术面.md");
  // Skeleton files open with front matter giving the code, the display name and the file kind.
  EXPECT_EQ(text.rfind("---\nstock_code: 00700.HK\nstock_name: 腾讯控股\nfile_kind: technical\n", 0), 0u) << text;
  EXPECT_NE(text.find("> 这是自动生成的骨架. 在右栏让 AI \"起草 technical.md\""), std::string::npos);
  EXPECT_NE(text.find("## 量能\n*待补充: 近期量能特征, 是否放量 / 缩量*\n"), std::string::npos);

  // The listing hides the plan and 【已结】-prefixed files. Listing also builds the PDF's .md cache
  // beside it, which then appears as a file.
  write_text(stock_dir(*this) / "交易计划.md", "# plan");
  write_text(stock_dir(*this) / "【已结】old.md", "x");
  write_text(stock_dir(*this) / "big.md", std::string(6 * 1024 * 1024, 'a'));
  write_text(stock_dir(*this) / "gbk.txt", std::string("\xc4\xe3\xba\xc3", 4));
  write_text(stock_dir(*this) / "pic.png", "png");
  write_text(stock_dir(*this) / "research" / "report.pdf", tiny_pdf("Hello quarterly report"));
  auto list = get("/api/local/stock-files/list?stock_code=00700.HK").json();
  std::vector<std::string> names;
  for (auto& f : list["data"]["files"]) names.push_back(f["name"]);
  EXPECT_EQ(std::count(names.begin(), names.end(), "交易计划.md"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "【已结】old.md"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "research/report.pdf.md"), 1);  // the cache made by listing
  // The 6 MB file is refused with 413.
  EXPECT_EQ(get("/api/local/stock-files/read?stock_code=00700.HK&name=big.md").status, 413);
  EXPECT_EQ(get("/api/local/stock-files/read?stock_code=00700.HK&name=gbk.txt").json()["data"]["content"], "你好");
  // A binary file is not an error: content is null and a note explains why.
  Json png = get("/api/local/stock-files/read?stock_code=00700.HK&name=pic.png").json();
  EXPECT_TRUE(png["data"]["content"].is_null());
  EXPECT_EQ(png["data"]["note"], "二进制文件 (非文本类型), 请用外部工具打开");
  // Reading a PDF answers the text of its cache and the cache's relative path.
  Json pdfr = get("/api/local/stock-files/read?stock_code=00700.HK&name=research/report.pdf").json();
  EXPECT_NE(pdfr["data"]["content"].get<std::string>().find("Hello quarterly report"), std::string::npos);
  EXPECT_EQ(pdfr["data"]["pdf_cache_path"], "research/report.pdf.md");
  // Listing an unknown code answers an empty list without creating a folder for it.
  EXPECT_EQ(get("/api/local/stock-files/list?stock_code=9999.HK").json()["data"]["files"], Json::array());
  EXPECT_FALSE(fs::exists(projects() / "stocks" / "9999.HK"));

  // Sector names become keys prefixed sector_, with slashes and spaces turned into underscores. A
  // name of nothing but separators is refused with 400.
  EXPECT_EQ(get("/api/local/stock-files/sector-key?sector_name=" + q("TMT/通信")).json()["data"]["folder_key"],
            "sector_TMT_通信");
  EXPECT_EQ(get("/api/local/stock-files/sector-key?sector_name=" + q("AI 算力")).json()["data"]["folder_key"],
            "sector_AI_算力");
  EXPECT_EQ(get("/api/local/stock-files/sector-key?sector_name=" + q(" / / ")).status, 400);
  // The sector skeleton is created under sectors/ with the underscored folder name.
  auto sec = post("/api/local/stock-files/ensure-sector-skeleton", {{"sector_name", "TMT/通信"}}).json();
  EXPECT_EQ(sec["data"]["folder_key"], "sector_TMT_通信");
  EXPECT_TRUE(fs::exists(projects() / "sectors" / "TMT_通信" / "轮动观察.md"));
}

TEST_F(LibraryStockFiles, ABrokenPdfExtractionLeavesTheServerAnswering) {
  // A script that kills itself with SIGSEGV is installed as both extractors, and listing and
  // reading must still answer.
  fs::path fake = root.path() / "crash.sh";
  write_text(fake, "#!/bin/sh\nkill -SEGV $$\n");
  fs::permissions(fake, fs::perms::owner_all);
  // The extractors are given as a helper path, a command, and a timeout for each run.
  library::pdf_cache::set_extractors({fake, fake.string(), std::chrono::seconds(30)});
  write(*this, "a.md", "a");
  write_text(stock_dir(*this) / "research" / "bad.pdf", tiny_pdf("Hello"));
  auto list = get("/api/local/stock-files/list?stock_code=00700.HK");
  Json read = get("/api/local/stock-files/read?stock_code=00700.HK&name=research/bad.pdf").json();
  // The default extractors are restored before any assertion can fail, so later tests never run
  // with the crashing script.
  library::pdf_cache::set_extractors({});
  EXPECT_EQ(read["data"]["note"], "PDF 缓存生成失败, 请用外部工具打开") << read.dump();
  ASSERT_EQ(list.status, 200) << list.body;
  Json files = list.json()["data"]["files"];
  // Two entries: a.md and the PDF, which has no cache because the failed extraction wrote none.
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(files[1]["name"], "research/bad.pdf");
  EXPECT_EQ(files[1]["has_md_cache"], false);
}

// Writing with the old -USD code renames the ETH-USD.CC-Ethereum folder to its .CC form before the
// file lands in it.
TEST_F(LibraryStockFiles, OldCryptoFolderIsRenamedWhenUsedByCode) {
  fs::create_directories(projects() / "stocks" / "ETH-USD.CC-Ethereum");
  Json w = post("/api/local/stock-files/write", {{"stock_code", "ETH-USD.CC"}, {"name", "x.md"}, {"content", "x"}}).json();
  ASSERT_EQ(w["code"], 200) << w.dump();
  EXPECT_TRUE(fs::exists(projects() / "stocks" / "ETH.CC-Ethereum" / "x.md"));
  EXPECT_FALSE(fs::exists(projects() / "stocks" / "ETH-USD.CC-Ethereum"));
}

// A restore and a take run one after the other on a project: a take's trim
// can never remove the checkpoint a restore is copying from.
TEST(CheckpointLock, TrimNeverRemovesTheCheckpointBeingRestored) {
  // Each round takes checkpoint a of state A and backdates it to be the oldest. It pads the folder
  // to MAX_CHECKPOINTS_PER_STOCK, changes the files to state B, then races restore(a) against a
  // take that must trim one checkpoint.
  fs::path dir = make_temp_dir("marlo-cp-");
  const int files = 20;
  auto fill = [&](const std::string& tag) {
    for (int i = 0; i < files; ++i) write_text(dir / ("f" + std::to_string(i) + ".md"), tag + std::to_string(i));
  };
  fs::path cps = dir / "_history" / "_checkpoints";
  int broken = 0;
  for (int round = 0; round < 4; ++round) {
    fill("A");
    fs::remove(dir / "extra.md");
    // extra.md is removed first so checkpoint a records a state without it, and a full restore
    // must delete it again.
    std::string a = library::stock_files::take_checkpoint(dir)["checkpoint_id"];
    // Make it the oldest of a full set, so that the next take trims it.
    fs::last_write_time(cps / a, fs::file_time_type::clock::now() - std::chrono::hours(1));
    int have = 0;
    for (auto& d : fs::directory_iterator(cps)) have += d.is_directory();
    // Fillers with empty manifests bring the checkpoint count to the limit, so the next take has
    // to trim.
    for (int i = have; i < library::stock_files::MAX_CHECKPOINTS_PER_STOCK; ++i) {
      fs::create_directories(cps / ("filler-" + std::to_string(round) + "-" + std::to_string(i)));
      write_text(cps / ("filler-" + std::to_string(round) + "-" + std::to_string(i)) / "manifest.json", R"({"files": []})");
    }
    fill("B");
    write_text(dir / "extra.md", "made after the checkpoint");

    // Both threads spin until each has incremented ready, so the restore and the take start as
    // close together as possible.
    std::atomic<int> ready{0};
    int status = 0;
    Json restored;
    std::thread restorer([&] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      try {
        restored = library::stock_files::restore_checkpoint(dir, a);
        status = 200;
      } catch (const http::ApiError& e) {
        // A restore whose checkpoint is already gone reports its ApiError code, expected to be
        // 404.
        status = e.code;
      }
    });
    std::thread taker([&] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      library::stock_files::take_checkpoint(dir);
    });
    restorer.join();
    taker.join();
    // Either the whole restore happened, or it was refused before anything changed.
    bool all_a = true, all_b = true;
    for (int i = 0; i < files; ++i) {
      std::string t = read_text(dir / ("f" + std::to_string(i) + ".md"));
      all_a = all_a && t == "A" + std::to_string(i);
      all_b = all_b && t == "B" + std::to_string(i);
    }
    // A whole restore means status 200, every file in state A, extra.md deleted and all 20 files
    // counted. A refusal means 404 with state B and extra.md intact. Anything else counts as a
    // half-done restore.
    const bool whole = status == 200 && all_a && !fs::exists(dir / "extra.md") && restored["restored_count"] == files;
    const bool refused = status == 404 && all_b && fs::exists(dir / "extra.md");
    if (!whole && !refused) ++broken;
  }
  fs::remove_all(dir);
  EXPECT_EQ(broken, 0) << "restores half done because their checkpoint was trimmed";
}

// Temporary files that a crash left behind (atomic writes) never show as
// project files; those older than an hour are removed when the folder is listed.
TEST_F(LibraryStockFiles, LeftoverWriteTemporariesAreHiddenAndStaleOnesRemoved) {
  // Each temporary follows the dot-prefixed name.tmp shape of an atomic write. The fresh one is
  // new and the two stale ones are backdated two hours, one at top level and one in research/.
  write(*this, "a.md", "a");
  fs::path dir = stock_dir(*this);
  fs::create_directories(dir / "research");
  write_text(dir / ".notes.md", "an ordinary hidden file");
  const fs::path fresh = dir / ".a.md.tmp.4242.7.1f3a9c";
  const fs::path stale_top = dir / ".b.md.tmp.4242.8.abc";
  const fs::path stale_research = dir / "research" / ".c.md.tmp.99.0.ff";
  for (const auto& p : {fresh, stale_top, stale_research}) write_text(p, "partial");
  for (const auto& p : {stale_top, stale_research})
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));

  auto names_of = [](const Json& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f["name"]);
    return out;
  };
  // .notes.md, an ordinary hidden file, is still listed. All three temporaries are hidden, the two
  // stale ones are deleted, and the fresh one is kept.
  Json sf = get("/api/local/stock-files/list?stock_code=00700.HK").json();
  EXPECT_EQ(names_of(sf["data"]["files"]), (std::vector<std::string>{".notes.md", "a.md"}));
  EXPECT_FALSE(fs::exists(stale_top));
  EXPECT_FALSE(fs::exists(stale_research));
  EXPECT_TRUE(fs::exists(fresh));

  // A stale temporary is recreated to show that the project files route and the project listing
  // also hide and delete it.
  write_text(stale_top, "partial");
  fs::last_write_time(stale_top, fs::file_time_type::clock::now() - std::chrono::hours(2));
  const std::string key = "stocks/00700.HK-腾讯控股";
  Json pf = get("/api/local/projects/files/list?key=" + q(key)).json();
  EXPECT_EQ(names_of(pf["data"]["files"]), (std::vector<std::string>{".notes.md", "a.md"}));
  EXPECT_FALSE(fs::exists(stale_top));
  Json list = get("/api/local/projects/list").json();
  ASSERT_EQ(list["data"]["total"], 1);
  // Both counts are 2, .notes.md and a.md; the metadata file and the temporaries are not counted.
  EXPECT_EQ(list["data"]["projects"][0]["files_count_top"], 2);
  EXPECT_EQ(list["data"]["projects"][0]["files_count_total"], 2);
}

class PdfCache : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder, so run counts and caches never carry over.
  fs::path dir = make_temp_dir("marlo-pdf-");
  ~PdfCache() override {
    // The default extractors are restored, so later tests never run these scripts.
    pdf::set_extractors({});
    fs::remove_all(dir);
  }
  // A stand-in extractor: a shell script that notes each run in `runs`,
  // then does `then` (hang, crash).
  fs::path fake(const std::string& name, const std::string& then) {
    fs::path p = dir / name;
    // Each run appends one line to name.runs before doing `then`, so a run is recorded even when
    // the script then hangs or crashes.
    write_text(p, "#!/bin/sh\necho run >> '" + (dir / (name + ".runs")).string() + "'\n" + then + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  int runs(const std::string& name) {
    std::string t = read_text(dir / (name + ".runs"));
    // The number of runs is the number of lines in the runs file.
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
};

// A PDF that hangs or crashes the extractors costs only their child
// processes: the call returns without a cache, and the same file is not
// tried again until it changes.
TEST_F(PdfCache, HangingOrCrashingExtractorsAreContainedAndNotRetried) {
  // The hang case uses a 1.5-second timeout so the blocked extractor is stopped quickly. The crash
  // case keeps a 30-second timeout because it dies on its own.
  write_text(dir / "bad.pdf", tiny_pdf("Hello"));
  struct Case {
    std::string what, then;
    std::chrono::milliseconds timeout;
  } cases[] = {{"hang", "exec sleep 600", std::chrono::milliseconds(1500)},
               {"crash", "kill -SEGV $$", std::chrono::seconds(30)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both extractors fail the same way, so no text can be obtained.
    pdf::set_extractors({fake(c.what + "-helper", c.then), fake(c.what + "-mutool", c.then).string(), c.timeout});
    EXPECT_FALSE(pdf::ensure_pdf_cache(dir / "bad.pdf").has_value());
    EXPECT_FALSE(fs::exists(dir / "bad.pdf.md"));
    // Each extractor ran exactly once, and no cache file was left behind.
    EXPECT_EQ(runs(c.what + "-helper"), 1);
    EXPECT_EQ(runs(c.what + "-mutool"), 1);
    // An unchanged PDF is not handed to the extractors again after a failure.
    EXPECT_FALSE(pdf::ensure_pdf_cache(dir / "bad.pdf").has_value());
    EXPECT_EQ(runs(c.what + "-helper"), 1) << "retried an unchanged PDF";
    // Moving the PDF's modification time forward counts as a change, so extraction runs again.
    fs::last_write_time(dir / "bad.pdf", fs::last_write_time(dir / "bad.pdf") + std::chrono::seconds(5));
    EXPECT_FALSE(pdf::ensure_pdf_cache(dir / "bad.pdf").has_value());
    EXPECT_EQ(runs(c.what + "-helper"), 2) << "a changed PDF is tried again";
  }
  // One extractor broken, the other works: its text is taken.
  pdf::set_extractors({fake("crash-only", "kill -SEGV $$"), "mutool", std::chrono::seconds(30)});
  // Only the helper crashes while mutool runs for real, so the cache is written and records mutool
  // as its extractor.
  auto cache = pdf::ensure_pdf_cache(dir / "bad.pdf");
  ASSERT_TRUE(cache.has_value());
  EXPECT_NE(read_text(*cache).find("extractor: mutool\n"), std::string::npos);
}

TEST_F(PdfCache, TextEmptyAndCorruptDocuments) {
  struct Case {
    std::string name, bytes, extractor;
    bool has_text;
  } cases[] = {
      {"text.pdf", tiny_pdf("Revenue grew twelve percent"), "mutool", true},  // short text: fallback consulted
      {"empty.pdf", tiny_pdf(""), "failed", false},
      {"corrupt.pdf", "%PDF-1.4\nthis is not a pdf at all", "failed", false},
  };
  // Every case, even an empty or corrupt PDF, yields a cache file beside the PDF. A failed case
  // records extractor failed and a failure marker instead of page sections.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / c.name, c.bytes);
    auto cache = pdf::ensure_pdf_cache(dir / c.name);
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(*cache, dir / (c.name + ".md"));
    std::string md = read_text(*cache);
    // The cache opens with front matter naming the kind, the generator and the source PDF's file
    // name.
    EXPECT_EQ(md.rfind("---\nfile_kind: research\ngenerated_by: pdf_cache\nsource_pdf: " + c.name + "\n", 0), 0u) << md;
    EXPECT_NE(md.find("extractor: " + c.extractor + "\n"), std::string::npos) << md;
    EXPECT_EQ(md.find("## 第 1 页") != std::string::npos, c.has_text) << md;
    EXPECT_EQ(md.find("**抽取失败**") != std::string::npos, !c.has_text) << md;
  }
  // Fresh caches are kept; a newer PDF regenerates.
  auto cache = dir / "text.pdf.md";
  // A cache at least as new as its PDF is kept as it is, whatever its content.
  write_text(cache, "stale but fresh");
  pdf::ensure_pdf_cache(dir / "text.pdf");
  EXPECT_EQ(read_text(cache), "stale but fresh");
  // Once the PDF is newer than the cache, the next call regenerates it.
  fs::last_write_time(dir / "text.pdf", fs::last_write_time(cache) + std::chrono::seconds(5));
  pdf::ensure_pdf_cache(dir / "text.pdf");
  EXPECT_NE(read_text(cache), "stale but fresh");
  // A missing file or a non-PDF yields no cache.
  EXPECT_FALSE(pdf::ensure_pdf_cache(dir / "missing.pdf").has_value());
  write_text(dir / "notes.txt", "x");
  EXPECT_FALSE(pdf::ensure_pdf_cache(dir / "notes.txt").has_value());
  // Calling the poppler path directly gives one page of text for the valid PDF and the unreadable
  // outcome for the corrupt one.
  auto poppler = pdf::extract_with_poppler(dir / "text.pdf");
  ASSERT_EQ(poppler.outcome, pdf::ExtractResult::ok);
  ASSERT_EQ(poppler.text.pages.size(), 1u);
  EXPECT_NE(poppler.text.pages[0].find("Revenue grew twelve percent"), std::string::npos);
  EXPECT_EQ(pdf::extract_with_poppler(dir / "corrupt.pdf").outcome, pdf::ExtractResult::unreadable);
}

}  // namespace
}  // namespace marlo::testing
