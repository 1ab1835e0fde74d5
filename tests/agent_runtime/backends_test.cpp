// File backends: the sandbox refuses every way out, the composite routes
// /skills/ to the read-only skills, and the built-in tools' formats.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/runner/runner.hpp"
#include "agent/runner/skills_backend.hpp"
#include "agent/runtime/builtin_tools.hpp"
#include "agent/runtime/composite_backend.hpp"
#include "agent/runtime/filesystem_backend.hpp"
#include "support/temp_data_root.hpp"

namespace marlo::agent::runtime {
namespace {

namespace fs = std::filesystem;
using marlo::testing::read_text;
using marlo::testing::write_text;

// The fixture builds a workspace with a sibling "outside" directory holding a secret, plus two
// symlinks inside the workspace that point out, one to the directory and one to the file. The 64
// passed to the backend is the cap that the 65-byte write below exceeds.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = marlo::testing::make_temp_dir("agentrt-sbx-");
    ws = base / "workspace";
    outside = base / "outside";
    fs::create_directories(ws);
    fs::create_directories(outside);
    write_text(outside / "secret.txt", "TOKEN=abc\n");
    fs::create_symlink(outside, ws / "link_dir");
    fs::create_symlink(outside / "secret.txt", ws / "link_file.txt");
    backend = std::make_shared<FilesystemBackend>(ws, 64);
  }
  // Removes the whole temporary base, including the outside directory.
  void TearDown() override { fs::remove_all(base); }
  fs::path base, ws, outside;
  std::shared_ptr<FilesystemBackend> backend;
};

// Each path form is tried against every operation. read must return text starting with "<error>",
// write and edit must return an error, download must have no content, and ls must be empty. The
// forms cover parent traversal, backslashes, drive letters, an embedded NUL, a newline, both
// symlinks and the name CON.
TEST_F(SandboxTest, EscapesAreRefused) {
  // The length constructor keeps the embedded NUL, which a plain C string would stop at.
  const std::string nul_path = std::string("/a\0b.txt", 8);
  const std::vector<std::string> paths = {
      "../outside/secret.txt", "/../outside/secret.txt", "/a/../../outside/secret.txt", "..",
      "a\\..\\..\\outside\\secret.txt", "C:/Windows/win.ini", "C:\\x.txt", nul_path,
      "/line\nbreak.txt", "/link_dir/secret.txt", "/link_file.txt", "/link_dir/new.txt", "/CON",
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(backend->read(p, 0, 10).rfind("<error>", 0), 0u) << backend->read(p, 0, 10);
    EXPECT_FALSE(backend->write(p, "pwned").error.empty());
    EXPECT_FALSE(backend->edit(p, "TOKEN", "X", false).error.empty());
    auto d = backend->download_files({p});
    EXPECT_FALSE(d[0].content.has_value());
    EXPECT_TRUE(backend->ls_info(p).empty());
  }
  // The outside file is unchanged, and nothing was created through the directory link.
  EXPECT_EQ(read_text(outside / "secret.txt"), "TOKEN=abc\n");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  // Searches from the root never reach through the links either.
  EXPECT_TRUE(backend->grep_raw("TOKEN", "/", "").matches.empty());
  EXPECT_TRUE(backend->glob_info("**/*.txt", "/").empty());
  for (const auto& e : backend->ls_info("/")) EXPECT_EQ(e.path.find("link"), std::string::npos) << e.path;
}

// A virtual "/" maps to the workspace root, and a relative path is taken from the root. A 65-byte
// write exceeds the 64-byte cap and creates no file. The edit would grow the 11-byte file to 69
// bytes, so it is refused too.
TEST_F(SandboxTest, VirtualPathsLandInTheWorkspaceAndWritesAreCapped) {
  EXPECT_TRUE(backend->write("/reports/a.html", "<h1>hi</h1>").error.empty());
  EXPECT_EQ(read_text(ws / "reports" / "a.html"), "<h1>hi</h1>");
  EXPECT_TRUE(backend->write("notes/b.md", "x").error.empty()) << "a relative path is taken from the root";
  EXPECT_TRUE(fs::exists(ws / "notes" / "b.md"));
  WriteResult big = backend->write("/big.txt", std::string(65, 'x'));
  EXPECT_NE(big.error.find("exceeds the limit"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws / "big.txt"));
  // An edit that would grow the file past the cap is refused and leaves it.
  EXPECT_FALSE(backend->edit("/reports/a.html", "hi", std::string(60, 'y'), false).error.empty());
  EXPECT_EQ(read_text(ws / "reports" / "a.html"), "<h1>hi</h1>");
}

TEST_F(SandboxTest, ReadEditGlobGrepFormats) {
  write_text(ws / "doc.md", "one\ntwo\nthree\nfour\nfive\n");
  // Lines are numbered from 1, right-aligned in six columns and followed by a tab. When lines
  // remain, a hint gives the count and the next offset: reading 2 of 5 lines from offset 0 leaves
  // 3, and the next offset is 2.
  EXPECT_EQ(backend->read("/doc.md", 0, 2), "     1\tone\n     2\ttwo\n... (3 more lines, use offset=2 to read more)");
  EXPECT_EQ(backend->read("/doc.md", 3, 10), "     4\tfour\n     5\tfive");
  // Offset 9 lies past the file's 5 lines, so read returns an offset_out_of_range error.
  EXPECT_EQ(backend->read("/doc.md", 9, 10).rfind("<error>offset_out_of_range", 0), 0u);
  EXPECT_EQ(backend->read("/missing.md", 0, 10), "<error>file_not_found: /missing.md</error>");
  write_text(ws / "bin.dat", std::string("\xff\xfe", 2));
  // The two bytes are not valid UTF-8, so the read fails with UnicodeDecodeError.
  EXPECT_EQ(backend->read("/bin.dat", 0, 10).rfind("<error>UnicodeDecodeError", 0), 0u);

  // "o" occurs three times (one, two, four), so the edit is refused unless replace_all is set.
  // With replace_all it reports 3 occurrences.
  EXPECT_FALSE(backend->edit("/doc.md", "o", "0", false).error.empty()) << "ambiguous without replace_all";
  EditResult e = backend->edit("/doc.md", "o", "0", true);
  EXPECT_TRUE(e.error.empty());
  EXPECT_EQ(e.occurrences, 3);
  EXPECT_EQ(read_text(ws / "doc.md"), "0ne\ntw0\nthree\nf0ur\nfive\n");

  write_text(ws / "a" / "b" / "deep.md", "needle here\n");
  std::vector<std::string> globbed;
  for (const auto& f : backend->glob_info("**/*.md", "/")) globbed.push_back(f.path);
  EXPECT_EQ(globbed, (std::vector<std::string>{"/a/b/deep.md", "/doc.md"}));
  EXPECT_EQ(backend->glob_info("*.md", "/a").size(), 0u);
  EXPECT_EQ(backend->glob_info("b/*.md", "/a").size(), 1u);
  GrepResult g = backend->grep_raw("needle", "/", "*.md");
  ASSERT_EQ(g.matches.size(), 1u);
  EXPECT_EQ(g.matches[0].path, "/a/b/deep.md");
  EXPECT_EQ(g.matches[0].line, 1);
  // "(" would be an invalid regular expression, but grep matches the pattern as plain text and
  // finds nothing.
  EXPECT_TRUE(backend->grep_raw("(", "/", "").matches.empty()) << "literal, not a regular expression";
}

// The composite as build_agent assembles it: the sandbox, with the cloud
// skills mounted read-only at /skills/.
class CompositeTest : public SandboxTest {
 protected:
  // Two skill documents are served read-only under /skills/, and writes there return
  // SKILLS_READ_ONLY_MESSAGE. The sandbox here has no size cap argument. Only trade-protocol
  // contains "needle", and the sandbox gets its own needle file.
  void SetUp() override {
    SandboxTest::SetUp();
    auto skills = std::make_shared<runner::CloudSkillsBackend>(
        std::make_shared<const runner::SkillCollection>(runner::SkillCollection{
            {"trade-protocol", "---\nname: trade-protocol\ndescription: 交易计划\n---\n# 计划\nneedle\n"},
            {"risk-profile", "---\nname: risk-profile\ndescription: >\n  仓位上限\n  风险档位\n---\n"}}),
        "2026-01-01T00:00:00+08:00");
    composite = std::make_shared<CompositeBackend>(
        std::make_shared<FilesystemBackend>(ws),
        std::vector<std::pair<std::string, std::shared_ptr<Backend>>>{
            {"/skills/", std::make_shared<ReadOnlyBackend>(skills, runner::SKILLS_READ_ONLY_MESSAGE)}});
    write_text(ws / "reports" / "r.md", "needle in the sandbox\n");
  }
  std::shared_ptr<CompositeBackend> composite;
};

TEST_F(CompositeTest, RoutesAndRefusesWritesUnderSkills) {
  for (const std::string p : {"/skills/trade-protocol/SKILL.md", "/skills/x/SKILL.md", "/skills/new.md"}) {
    // The read-only message comes back even for skills or files that do not exist, and nothing is
    // created under the workspace.
    EXPECT_EQ(composite->write(p, "x").error, runner::SKILLS_READ_ONLY_MESSAGE) << p;
    EXPECT_EQ(composite->edit(p, "a", "b", false).error, runner::SKILLS_READ_ONLY_MESSAGE) << p;
  }
  EXPECT_FALSE(fs::exists(ws / "skills"));
  EXPECT_TRUE(composite->write("/reports/a.html", "<p/>").error.empty());
  EXPECT_TRUE(fs::exists(ws / "reports" / "a.html"));
  EXPECT_EQ(composite->read("/skills/trade-protocol/SKILL.md", 4, 1), "     5\t# 计划\n... (1 more lines, use offset=5 to read more)");
  // An escape through the mount is refused before routing.
  EXPECT_EQ(composite->read("/skills/../../outside/secret.txt", 0, 5).rfind("<error>invalid_path", 0), 0u);

  std::vector<std::string> root;
  for (const auto& f : composite->ls_info("/")) root.push_back(f.path);
  // The root listing shows the mount as a directory entry. The mount's own listing gives one
  // directory per skill, in name order.
  EXPECT_NE(std::find(root.begin(), root.end(), "/skills/"), root.end());
  std::vector<std::string> skills;
  for (const auto& f : composite->ls_info("/skills/")) skills.push_back(f.path);
  EXPECT_EQ(skills, (std::vector<std::string>{"/skills/risk-profile/", "/skills/trade-protocol/"}));

  std::vector<std::string> md;
  for (const auto& f : composite->glob_info("**/*.md", "/")) md.push_back(f.path);
  // Globbing merges results from both backends. The tests sort before comparing, so the order
  // across backends is not asserted.
  std::sort(md.begin(), md.end());
  EXPECT_EQ(md, (std::vector<std::string>{"/reports/r.md", "/skills/risk-profile/SKILL.md",
                                          "/skills/trade-protocol/SKILL.md"}));
  std::vector<std::string> grep;
  for (const auto& m : composite->grep_raw("needle", "/", "").matches) grep.push_back(m.path);
  std::sort(grep.begin(), grep.end());
  EXPECT_EQ(grep, (std::vector<std::string>{"/reports/r.md", "/skills/trade-protocol/SKILL.md"}));
  auto d = composite->download_files({"/skills/risk-profile/SKILL.md", "/skills/a/b.md", "/reports/r.md"});
  EXPECT_TRUE(d[0].content.has_value());
  // A missing file under the mount reports file_not_found rather than throwing.
  EXPECT_EQ(d[1].error, "file_not_found");
  EXPECT_EQ(d[2].content, "needle in the sandbox\n");
}

TEST_F(CompositeTest, BuiltinToolsAndSkillsListing) {
  std::vector<Tool> tools = filesystem_tools(composite);
  // Returns a null pointer when no tool has the name. run passes the tool and its JSON arguments
  // to invoke_tool.
  auto find = [&](const std::string& name) {
    for (const auto& t : tools)
      if (t.name == name) return &t;
    return static_cast<const Tool*>(nullptr);
  };
  auto run = [&](const std::string& name, const std::string& args) {
    return invoke_tool(find(name), name, args, ToolCallInfo{"c", name});
  };
  ToolResult w = run("write_file", R"({"file_path":"/skills/x/SKILL.md","content":"x"})");
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.content, runner::SKILLS_READ_ONLY_MESSAGE);
  EXPECT_TRUE(run("write_file", R"({"file_path":"/reports/b.html","content":"<b/>"})").ok);
  ToolResult r = run("read_file", R"({"file_path":"/skills/trade-protocol/SKILL.md","limit":2})");
  EXPECT_TRUE(r.ok);
  // Reading 2 of the document's 6 lines from offset 0 leaves 4, so the hint points at offset 2.
  EXPECT_EQ(r.content, "     1\t---\n     2\tname: trade-protocol\n... (4 more lines, use offset=2 to read more)");
  EXPECT_FALSE(run("read_file", R"({"file_path":"/nope.md"})").ok);
  EXPECT_EQ(run("grep", R"({"pattern":"needle","output_mode":"content","path":"/reports"})").content,
            "/reports/r.md:\n  1: needle in the sandbox");
  EXPECT_EQ(run("glob", R"({"pattern":"*.zip"})").content, "No files found");
  EXPECT_FALSE(run("write_todos", R"({"todos":[{"content":"a","status":"doing"}]})").ok);
  EXPECT_TRUE(run("edit_file", R"({"file_path":"/reports/b.html","old_string":"b","new_string":"i"})").ok);

  auto todos = std::make_shared<TodoList>();
  Tool todo = write_todos_tool(todos);
  EXPECT_TRUE(invoke_tool(&todo, "write_todos", R"({"todos":[{"content":"查财报","status":"in_progress"}]})", {}).ok);
  EXPECT_EQ(todos->items[0]["status"], "in_progress");

  std::vector<SkillInfo> skills = list_skills(*composite, "/skills/");
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].name, "risk-profile");
  // risk-profile comes first although it is second in the collection. Its folded ">" description
  // is joined with a single space.
  EXPECT_EQ(skills[0].description, "仓位上限 风险档位");
  std::string section = skills_prompt_section(skills, "/skills/");
  // The section starts with the Skills heading and lists each skill as its bold name, its
  // description and its SKILL.md path.
  EXPECT_EQ(section.rfind("## Skills System", 0), 0u);
  EXPECT_NE(section.find("**trade-protocol**: 交易计划 (`/skills/trade-protocol/SKILL.md`)"), std::string::npos);
}

}  // namespace
}  // namespace marlo::agent::runtime
