/*
 * Helpers for the updater tests. They build zip archives with libzip using exact names, kinds and
 * mode bits, and write and read files with given modes. They also take a snapshot of a tree as a
 * sorted map, give a script that stands in for a new main program, and stop a process that is not
 * a child. The archive helpers keep file data uncompressed, which the tests that damage bytes
 * inside an archive rely on.
 */
#include "test_support.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/unique_fd.hpp"

namespace marlo::updater::testing {

namespace fs = std::filesystem;

void write_zip(const fs::path& zip, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& entry : entries) {
    zip_int64_t index;
    // Entries are regular files unless changed below; the type goes into the Unix mode stored with
    // the entry.
    unsigned type = S_IFREG;
    if (entry.kind == EntryKind::Folder) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      type = S_IFDIR;
    } else {
      // The source points at entry.content without taking ownership (freep 0). `entries` outlives
      // zip_close, so the data is still there when the archive is written.
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = source ? zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
      // When the add fails, the source still belongs to the caller and is freed here.
      if (index < 0 && source) zip_source_free(source);
      // Storing without compression puts the file bytes into the archive as they are, so
      // damage_file_data can find a payload and change it.
      if (index >= 0) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
      // A symlink is a file entry whose content is the target; only the S_IFLNK type bits mark it
      // as a link.
      if (entry.kind == EntryKind::Symlink) type = S_IFLNK;
    }
    if (index < 0) {
      std::string message = zip_error_strerror(zip_get_error(archive));
      zip_discard(archive);
      throw std::runtime_error("cannot add " + entry.name + ": " + message);
    }
    // Entries with no mode and no link get DOS attributes with no Unix bits. Otherwise the upper
    // 16 bits hold the full Unix mode: a 0755 file stores (S_IFREG | 0755) << 16, and a link
    // always gets S_IFLNK even with mode 0.
    const bool has_mode = entry.mode != 0 || entry.kind == EntryKind::Symlink;
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                     has_mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS,
                                     has_mode ? (type | entry.mode) << 16 : 0);
  }
  if (zip_close(archive) != 0) {
    std::string message = zip_error_strerror(zip_get_error(archive));
    zip_discard(archive);
    throw std::runtime_error("zip_close failed: " + message);
  }
}

void write_empty_zip(const fs::path& zip) {
  // A zip end-of-central-directory record on its own: the 4-byte signature followed by 18 zero
  // bytes, which makes 22 bytes. All entry counts and sizes are zero.
  std::string end_of_directory("PK\x05\x06", 4);
  end_of_directory.append(18, '\0');
  std::ofstream(zip, std::ios::binary) << end_of_directory;
}

void write_text(const fs::path& file, const std::string& text, unsigned mode) {
  fs::create_directories(file.parent_path());
  // chmod after writing sets the exact mode, whatever the umask was when the file was created.
  std::ofstream(file, std::ios::binary) << text;
  ::chmod(file.c_str(), mode);
}

std::string read_text(const fs::path& file) {
  // A file that cannot be opened gives an empty string rather than an error.
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const fs::path& file) {
  struct stat info {};
  // lstat reports a link's own mode. A missing path gives 0. Masking with 07777 keeps the
  // set-user-id, set-group-id and sticky bits and drops the file type.
  if (::lstat(file.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Keys are relative paths, and std::map keeps them sorted, so file_list comes out in sorted
    // order.
    std::string key = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      // Links are recorded by their target and not followed.
      out[key] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[key + "/"] = "dir";
    } else {
      std::ostringstream value;
      // The value is the octal mode, a space and the content, for example "644 hello".
      value << std::oct << mode_of(entry.path()) << " " << read_text(entry.path());
      out[key] = value.str();
    }
  }
  return out;
}

std::vector<std::string> file_list(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& [key, value] : snapshot(root)) {
    // Drops folder keys, which snapshot marks with a trailing slash.
    if (key.back() != '/') out.push_back(key);
  }
  return out;
}

std::string stand_in_program() {
  // The descriptors are listed before the socket opens, so the list shows what was inherited.
  // alarm(60) ends the script after a minute. Writing to ".tmp" and then renaming means a reader
  // never sees a partial report. "$@" passes the script's arguments on to Python.
  return "#!/bin/sh\n"
         "exec /usr/bin/python3 -I -c '\n"
         "import json, os, signal, socket, sys\n"
         "fds = sorted(int(n) for n in os.listdir(\"/proc/self/fd\"))\n"
         "signal.alarm(60)\n"
         "port = int(sys.argv[sys.argv.index(\"--port\") + 1])\n"
         "server = socket.socket()\n"
         "server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
         "server.bind((\"127.0.0.1\", port))\n"
         "server.listen(16)\n"
         "report = {\"pid\": os.getpid(), \"sid\": os.getsid(0), \"cwd\": os.getcwd(), \"argv\": sys.argv[1:], "
         "\"fds\": fds}\n"
         "path = os.environ[\"STANDIN_REPORT\"]\n"
         "with open(path + \".tmp\", \"w\") as out:\n"
         "    json.dump(report, out)\n"
         "os.replace(path + \".tmp\", path)\n"
         "while True:\n"
         "    server.accept()[0].close()\n"
         "' \"$@\"\n";
}

namespace {

// kill(pid, 0) failing means the pid is gone. Otherwise the state letter follows ") " in
// /proc/<pid>/stat, and 'Z' (zombie) counts as gone because a non-child cannot be reaped here.
// rfind is used because the process name inside the parentheses may itself contain ')'.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  return close_paren != std::string::npos && stat.size() > close_paren + 2 && stat[close_paren + 2] == 'Z';
}

}  // namespace

bool stop_process(pid_t pid) {
  ::kill(pid, SIGTERM);
  // The process is polled every 10 ms for up to five seconds after SIGTERM.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace marlo::updater::testing
