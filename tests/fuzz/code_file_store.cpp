// The code-file store as a sequence of commands on one real folder, checked against a model
// of it (id -> record): save, read, rename, delete, list, a damaged record, files planted
// as an interrupted save or a stranger leaves them, and a restart: the store's first use
// in a new process, which sweeps the leftovers of interrupted saves.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "code_files_local/commands.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace cfl = code_files_local;
using platform::text::quote_limit;

struct Model {
  std::string name, language, code, created_at, updated_at;
  // Overwritten with bytes that are no record; whether those bytes are UTF-8.
  bool damaged = false;
  bool damaged_utf8 = false;
};

fs::path g_base;   // holds home/
fs::path g_store;  // home/.scrivlo-desktop/code-files

struct Input {
  const std::uint8_t* at;
  const std::uint8_t* end;
  bool empty() const { return at == end; }
  std::uint8_t byte() { return at == end ? 0 : *at++; }
  std::string text() {
    std::size_t n = byte();
    if (n == 255) n = 200 + byte();  // up to 454 bytes, past the longest file name
    n = std::min<std::size_t>(n, static_cast<std::size_t>(end - at));
    std::string s(reinterpret_cast<const char*>(at), n);
    at += n;
    return s;
  }
  std::string alnum12() {
    std::string s;
    for (int i = 0; i < 12; ++i) s += platform::crypto::kAlnum[byte() % platform::crypto::kAlnum.size()];
    return s;
  }
};

bool valid_id(const std::string& id) {
  return id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}
bool utf8(const std::string& s) { return platform::text::is_valid_utf8(s); }

bool is_timestamp(const std::string& s) {
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s[19] != 'Z')
    return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool all_alnum(std::string_view s) {
  for (char c : s)
    if (platform::crypto::kAlnum.find(c) == std::string_view::npos) return false;
  return true;
}

// The two forms a save's temporary file has had: ".tmp-" and 12 letters or digits (no
// process owns it), and ".tmp-<pid>-" and 12 letters or digits. Of the second form only
// the ids of running processes are planted, this one's and 1, since the fate of another
// depends on what runs; the sweeping child plants its own, which no save of it claims.
bool older_form(std::string_view name) {
  return name.size() == 17 && name.starts_with(".tmp-") && all_alnum(name.substr(5));
}
bool pid_form(std::string_view name) {
  if (!name.starts_with(".tmp-") || name.size() < 18) return false;
  return name[name.size() - 13] == '-' && all_alnum(name.substr(name.size() - 12));
}
std::string alive_temp(std::string_view random) {
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::string(random);
}

// The next runs start from a process that never used the store, forked while this one was
// small, so that forking a run stays cheap. Asked for a run, it forks a child that plants
// the temporary files of its own id that the request names and makes the store's first
// use, which sweeps the folder; it answers the child's id and its exit status.
int g_ask = -1, g_answer = -1;

bool read_all(int fd, void* data, std::size_t n) {
  auto* at = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t got = ::read(fd, at, n);
    if (got < 0 && errno == EINTR) continue;  // libFuzzer's timer rings every second
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

[[noreturn]] void serve_runs(int ask, int answer) {
  for (;;) {
    std::uint32_t n = 0;
    if (!read_all(ask, &n, sizeof n)) ::_exit(0);  // the fuzzer has ended
    std::string randoms(n * 12, '\0');
    if (!read_all(ask, randoms.data(), randoms.size())) ::_exit(0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::string name = alive_temp(std::string_view(randoms).substr(i * 12, 12));
        const int fd = ::open((g_store / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) ::_exit(2);
        ::close(fd);
      }
      ::_exit(cfl::list_local_code_files() ? 0 : 3);  // no exit handlers: the folder is the fuzzer's
    }
    int answer_of[2] = {pid > 0 ? pid : -errno, -1};
    while (pid > 0 && ::waitpid(pid, &answer_of[1], 0) < 0 && errno == EINTR) {
    }
    if (::write(answer, answer_of, sizeof answer_of) != sizeof answer_of) ::_exit(0);
  }
}

void start_runs() {
  int ask[2], answer[2];
  FUZZ_EXPECT(::pipe2(ask, O_CLOEXEC) == 0 && ::pipe2(answer, O_CLOEXEC) == 0);
  const pid_t pid = ::fork();
  FUZZ_EXPECT(pid >= 0);
  if (pid == 0) {
    ::close(ask[1]);
    ::close(answer[0]);
    serve_runs(ask[0], answer[1]);
  }
  ::close(ask[0]);
  ::close(answer[1]);
  g_ask = ask[1];
  g_answer = answer[0];
}

// The next run, which plants `own` of its id before its first use; its id.
pid_t restart(const std::vector<std::string>& own) {
  std::string ask(sizeof(std::uint32_t), '\0');
  const auto n = static_cast<std::uint32_t>(own.size());
  std::memcpy(ask.data(), &n, sizeof n);
  for (const auto& random : own) ask += random;
  ssize_t sent = 0;
  do sent = ::write(g_ask, ask.data(), ask.size());
  while (sent < 0 && errno == EINTR);
  FUZZ_EXPECT(sent == static_cast<ssize_t>(ask.size()));
  int answer[2];
  FUZZ_EXPECT(read_all(g_answer, answer, sizeof answer));
  if (answer[0] <= 0 || !WIFEXITED(answer[1]) || WEXITSTATUS(answer[1]) != 0)
    std::fprintf(stderr, "the next run (%d) ended with status %#x\n", answer[0], answer[1]);
  FUZZ_EXPECT(answer[0] > 0 && WIFEXITED(answer[1]) && WEXITSTATUS(answer[1]) == 0);
  return answer[0];
}

std::uint64_t text_size(const std::string& id, const Model& m) {
  auto text = cfl::record_text({id, m.name, m.language, m.code, m.created_at, m.updated_at});
  FUZZ_EXPECT(text.has_value());
  return text->size();
}

std::set<std::string> folder_names() {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(g_store)) out.insert(e.path().filename().string());
  return out;
}

void write_raw(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  FUZZ_EXPECT(fd >= 0);
  FUZZ_EXPECT(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void check_record(const cfl::LocalCodeFile& r, const std::string& id, const Model& m) {
  FUZZ_EXPECT(r.id == id && r.name == m.name && r.language == m.language && r.code == m.code &&
              r.created_at == m.created_at && r.updated_at == m.updated_at);
}

void check_list(const std::map<std::string, Model>& model) {
  auto list = cfl::list_local_code_files();
  FUZZ_EXPECT(list.has_value());
  std::set<std::string> listed;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& e = (*list)[i];
    FUZZ_EXPECT(listed.insert(e.id).second);
    auto it = model.find(e.id);
    FUZZ_EXPECT(it != model.end() && !it->second.damaged);
    const Model& m = it->second;
    FUZZ_EXPECT(e.name == m.name && e.language == m.language && e.created_at == m.created_at &&
                e.updated_at == m.updated_at);
    FUZZ_EXPECT(e.size_bytes == text_size(e.id, m));
    if (i > 0) FUZZ_EXPECT((*list)[i - 1].updated_at >= e.updated_at);
  }
  // The record of the empty id is the bare ".json", a name without an extension, so no
  // listing takes it.
  for (const auto& [id, m] : model) FUZZ_EXPECT(listed.contains(id) == (!m.damaged && !id.empty()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // tmpfs when there is one: every save syncs its file.
  std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  tmpl += "/quorbin-fuzz-store-XXXXXX";
  FUZZ_EXPECT(::mkdtemp(tmpl.data()) != nullptr);
  g_base = tmpl;
  g_store = g_base / "home" / ".scrivlo-desktop" / "code-files";
  fs::create_directories(g_store);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_base, ec);
  });
  ::setenv("HOME", (g_base / "home").c_str(), 1);
  start_runs();
  // This process's own first use, so that no input meets its sweep.
  FUZZ_EXPECT(cfl::list_local_code_files().has_value());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& e : fs::directory_iterator(g_store)) fs::remove_all(e.path());
  std::map<std::string, Model> model;
  std::set<std::string> planted;
  std::vector<std::string> own;  // temporary files the next run's process makes of its own
  int restarts = 0;
  Input in{data, data + size};
  auto pick_id = [&] {
    const std::uint8_t sel = in.byte();
    if (sel < 128 && !model.empty()) return std::next(model.begin(), sel % model.size())->first;
    return in.text();
  };

  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const int op = in.byte() % 9;
    switch (op) {
      case 0:
      case 1: {  // save, without and with an id
        std::optional<std::string> id;
        if (op == 1) id = pick_id();
        cfl::SaveLocalFileRequest req{id, in.text(), in.text(), in.text()};
        auto saved = cfl::save_local_code_file(req);
        if (id && !valid_id(*id)) {
          FUZZ_EXPECT(!saved && saved.error() == "Cannot write file: the id is not a valid file name");
          break;
        }
        if (!utf8(req.name) || !utf8(req.language) || !utf8(req.code) || (id && !utf8(*id))) {
          FUZZ_EXPECT(!saved && saved.error().starts_with("Serialization error: invalid UTF-8 in field `"));
          break;
        }
        if (id && id->size() + 5 > 255) {
          FUZZ_EXPECT(!saved && saved.error() == "Cannot write file: File name too long (os error 36)");
          break;
        }
        FUZZ_EXPECT(saved.has_value());
        FUZZ_EXPECT(saved->name == req.name && saved->language == req.language && saved->code == req.code);
        FUZZ_EXPECT(is_timestamp(saved->updated_at));
        auto old = id ? model.find(*id) : model.end();
        if (old != model.end() && !old->second.damaged)
          FUZZ_EXPECT(saved->created_at == old->second.created_at);
        else
          FUZZ_EXPECT(saved->created_at == saved->updated_at);
        if (id)
          FUZZ_EXPECT(saved->id == *id);
        else
          FUZZ_EXPECT(!model.contains(saved->id));
        model[saved->id] = {saved->name, saved->language, saved->code, saved->created_at, saved->updated_at};
        break;
      }
      case 2: {  // read
        const std::string id = pick_id();
        auto read = cfl::read_local_code_file(id);
        auto it = model.find(id);
        if (it == model.end() || (it->second.damaged && !it->second.damaged_utf8)) {
          FUZZ_EXPECT(!read && read.error() == "File not found: " + quote_limit(id));
        } else if (it->second.damaged) {
          FUZZ_EXPECT(!read && read.error().starts_with("Invalid file data: "));
        } else {
          FUZZ_EXPECT(read.has_value());
          check_record(*read, id, it->second);
        }
        break;
      }
      case 3: {  // rename
        const std::string id = pick_id();
        const std::string name = in.text();
        auto renamed = cfl::rename_local_code_file(id, name);
        auto it = model.find(id);
        if (it == model.end() || (it->second.damaged && !it->second.damaged_utf8)) {
          FUZZ_EXPECT(!renamed && renamed.error() == "File not found: " + quote_limit(id));
        } else if (it->second.damaged) {
          FUZZ_EXPECT(!renamed && renamed.error().starts_with("Invalid data: "));
        } else if (!utf8(name)) {
          FUZZ_EXPECT(!renamed && renamed.error() == "Serialization error: invalid UTF-8 in field `name`");
        } else {
          FUZZ_EXPECT(renamed.has_value());
          Model& m = it->second;
          FUZZ_EXPECT(is_timestamp(renamed->updated_at));
          m.name = name;
          m.updated_at = renamed->updated_at;
          FUZZ_EXPECT(renamed->id == id && renamed->name == name && renamed->language == m.language &&
                      renamed->created_at == m.created_at);
          FUZZ_EXPECT(renamed->size_bytes == text_size(id, m));
        }
        break;
      }
      case 4: {  // delete
        const std::string id = pick_id();
        FUZZ_EXPECT(cfl::delete_local_code_file(id).has_value());
        model.erase(id);
        break;
      }
      case 5:
        check_list(model);
        break;
      case 6: {                     // restart: the first use sweeps what interrupted saves left, nothing else
        if (++restarts > 2) break;  // a new process costs the time of many commands
        const std::string child = std::to_string(restart(own));
        check_list(model);
        const auto names = folder_names();
        for (const auto& random : own) FUZZ_EXPECT(!names.contains(".tmp-" + child + "-" + random));
        own.clear();
        for (auto it = planted.begin(); it != planted.end();) {
          FUZZ_EXPECT(names.contains(*it) != older_form(*it));
          it = older_form(*it) ? planted.erase(it) : std::next(it);
        }
        break;
      }
      case 7: {  // a file that is no record: an interrupted save's, or any other
        std::string name;
        switch (in.byte() % 5) {
          case 0:
            name = ".tmp-" + in.alnum12();
            break;
          case 1:
            own.push_back(in.alnum12());
            continue;
          case 2:
            name = alive_temp(in.alnum12());
            break;
          case 3:
            name = ".tmp-1-" + in.alnum12();
            break;
          default:
            name = in.text();
            // Only names no record can have, that the folder takes, of a known fate.
            if (name.empty() || name == "." || name == ".." || name.size() > 255 || !valid_id(name) ||
                name.ends_with(".json") ||
                (pid_form(name) && !name.starts_with(".tmp-1-") && !name.starts_with(alive_temp(""))))
              continue;
        }
        write_raw(g_store / name, "x");
        planted.insert(name);
        break;
      }
      case 8: {  // a record file overwritten with bytes that are no record
        if (model.empty()) break;
        auto it = std::next(model.begin(), in.byte() % model.size());
        const std::string bytes = "x" + in.text();
        write_raw(g_store / (it->first + ".json"), bytes);
        it->second.damaged = true;
        it->second.damaged_utf8 = utf8(bytes);
        break;
      }
    }
  }

  // The folder holds the records and the planted files, no temporary file of a save.
  std::set<std::string> expected = planted;
  for (const auto& [id, m] : model) expected.insert(id + ".json");
  FUZZ_EXPECT(folder_names() == expected);
  return 0;
}
