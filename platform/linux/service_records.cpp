/*
 * Keeps each service as a folder under the state folder, named by record_key, with one small file
 * per field: "name", "display_name", "command_line", "config", "process" and "marked". Each file
 * is replaced by writing a ".tmp" beside it and renaming that over the file. A new record is
 * filled in a backslash-named folder and then renamed into place, so a look-up finds either no
 * folder or a whole one. RecordsLock holds an exclusive flock on ".lock" in the state folder.
 * load_record also forgets ended processes and deletes marked records once nothing runs.
 */
#include "service_records.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace tessaline::platform::detail {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file_atomic(const fs::path& path, std::string_view contents) {
  // The rename replaces the target in one step, so a reader sees the old contents or the new,
  // never a part; the ".tmp" name is fixed, so two writers of one file must not overlap.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

// Only A to Z change, so the bytes of non-ASCII UTF-8 letters pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

fs::path record_dir(std::string_view name) { return services_dir() / record_key(name); }

// A record is written whole in a folder of this name and then renamed into place. A backslash
// never stands in a service name, so no record's folder can have it.
fs::path partial_dir(std::string_view name) { return services_dir() / (record_key(name) + "\\partial"); }
bool is_partial_dir(const fs::path& dir) { return dir.filename().string().find('\\') != std::string::npos; }

std::string config_text(const ServiceRecord& r) {
  return "start_type=" + r.start_type + "\nerror_control=" + r.error_control + "\nsid_type=" + r.sid_type + "\n";
}

// Lines without '=' and unknown keys are skipped, and the value is everything after the first '=',
// so "sid_type=a=b" gives "a=b"; an absent key keeps r's value, for a new ServiceRecord its
// default.
void parse_config(std::string_view text, ServiceRecord& r) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "start_type") r.start_type = std::move(value);
    if (key == "error_control") r.error_control = std::move(value);
    if (key == "sid_type") r.sid_type = std::move(value);
  }
}

std::optional<ServiceErrorKind> kind_from_word(std::string_view word) {
  if (word == "access_denied") return ServiceErrorKind::AccessDenied;
  if (word == "not_found") return ServiceErrorKind::NotFound;
  if (word == "exists") return ServiceErrorKind::Exists;
  if (word == "marked_for_deletion") return ServiceErrorKind::MarkedForDeletion;
  if (word == "other") return ServiceErrorKind::Other;
  return std::nullopt;
}

}  // namespace

fs::path services_dir() {
  // A non-empty TESSALINE_SERVICES_DIR wins; otherwise the folder is "Tessaline-services" under
  // $ProgramData, or under /var/lib when that is unset or empty.
  if (const char* dir = std::getenv("TESSALINE_SERVICES_DIR"); dir && *dir) return dir;
  const char* data = std::getenv("ProgramData");
  return fs::path(data && *data ? data : "/var/lib") / "Tessaline-services";
}

std::optional<RecordsLock> RecordsLock::take(bool create) {
  std::error_code ec;
  if (create) {
    fs::create_directories(services_dir(), ec);
    fs::permissions(services_dir(), fs::perms::owner_all, ec);
  } else if (!fs::is_directory(services_dir(), ec)) {
    return std::nullopt;
  }
  const int fd = ::open((services_dir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  // flock waits for the exclusive lock; EINTR starts the wait again, and any other error closes
  // the file and gives none.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  return RecordsLock(fd);
}

// The moved-from object gets -1, so only the new one closes the descriptor and drops the lock.
RecordsLock::RecordsLock(RecordsLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RecordsLock::~RecordsLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

bool valid_service_name(std::string_view name) {
  // Accepts 1 to 256 bytes that are not "." or ".." and hold no '/', '\' or NUL; the length 3 puts
  // the NUL in the set, where a plain literal would end before it.
  return !name.empty() && name.size() <= 256 && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string record_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = ascii_lower(c);
  return key;
}

std::optional<ServiceRecord> load_record(std::string_view name) {
  const fs::path dir = record_dir(name);
  auto stored_name = read_file(dir / "name");
  auto command_line = read_file(dir / "command_line");
  // Only "name" and "command_line" are required; without either the folder is no record, which is
  // how create_record recognises a leftover folder.
  if (!stored_name || !command_line) return std::nullopt;
  ServiceRecord r;
  r.name = std::move(*stored_name);
  r.command_line = std::move(*command_line);
  r.display_name = read_file(dir / "display_name").value_or("");
  parse_config(read_file(dir / "config").value_or(""), r);
  if (const auto process = read_file(dir / "process")) {
    std::istringstream in(*process);
    ProcessIdentity id;
    int stop_requested = 0;
    // "process" holds "<pid> <start time> <0|1>"; when the first two fields do not parse there is
    // no process, and a missing third field reads as 0.
    if (in >> id.pid >> id.start_time) {
      in >> stop_requested;
      r.process = id;
      r.stop_requested = stop_requested != 0;
    }
  }
  r.marked_for_deletion = fs::exists(dir / "marked");
  // When is_alive says the process has ended, only the returned record drops it; the files change
  // on the next store, except that a marked record is deleted right away.
  if (r.process && !is_alive(*r.process)) {
    r.process.reset();
    r.stop_requested = false;
  }
  if (r.marked_for_deletion && !r.process) {
    remove_record(name);
    return std::nullopt;
  }
  return r;
}

bool store_record(const ServiceRecord& r) { return store_record_in(record_dir(r.name), r); }

bool store_record_in(const fs::path& dir, const ServiceRecord& r) {
  bool ok = write_file_atomic(dir / "name", r.name) && write_file_atomic(dir / "display_name", r.display_name) &&
            write_file_atomic(dir / "command_line", r.command_line) && write_file_atomic(dir / "config", config_text(r));
  std::error_code ec;
  if (r.process) {
    ok = ok && write_file_atomic(dir / "process", std::to_string(r.process->pid) + " " + r.process->start_time + " " +
                                                      (r.stop_requested ? "1" : "0") + "\n");
  } else {
    // With no process the file goes, so a later load cannot bring back an old pid; a failed
    // removal is ignored.
    fs::remove(dir / "process", ec);
  }
  if (r.marked_for_deletion) ok = ok && write_file_atomic(dir / "marked", "");
  return ok;
}

bool create_record(const ServiceRecord& r) {
  std::error_code ec;
  const fs::path dir = record_dir(r.name);
  // An existing folder holding a readable record makes creation fail; one that load_record cannot
  // read, or has just deleted, is cleared first.
  if (fs::exists(dir, ec)) {
    if (load_record(r.name)) return false;
    // Left by a writer killed before records were written whole: no service stands behind it.
    fs::remove_all(dir, ec);
    if (ec) return false;
  }
  // A writer killed while filling it leaves only this folder, which no look-up reads.
  const fs::path partial = partial_dir(r.name);
  fs::remove_all(partial, ec);
  if (ec || !fs::create_directory(partial, ec) || ec || !store_record_in(partial, r)) {
    fs::remove_all(partial, ec);
    return false;
  }
  fs::rename(partial, dir, ec);
  if (!ec) return true;
  fs::remove_all(partial, ec);
  return false;
}

void remove_record(std::string_view name) {
  std::error_code ec;
  fs::remove_all(record_dir(name), ec);
}

std::vector<std::string> record_names() {
  std::vector<std::string> keys;
  std::error_code ec;
  // Keys are gathered before any load, because load_record may delete folders while the directory
  // is being read; an unreadable state folder gives an empty list.
  for (const auto& entry : fs::directory_iterator(services_dir(), ec)) {
    if (entry.is_directory(ec) && !is_partial_dir(entry.path())) keys.push_back(entry.path().filename().string());
  }
  std::vector<std::string> names;
  for (const auto& key : keys) {
    if (auto record = load_record(key)) names.push_back(record->name);
  }
  return names;
}

fs::path output_path(std::string_view name) { return record_dir(name) / "output.log"; }

std::optional<ServiceErrorKind> injected_fault(std::string_view operation, std::string_view name) {
  const auto text = read_file(services_dir() / "faults");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string op, target, kind;
    if (!(fields >> op >> target >> kind) || op != operation) continue;
    // "*" matches every service; otherwise names compare by record_key, so ASCII case does not
    // matter, and the first matching line with a known kind decides.
    if (target != "*" && record_key(target) != record_key(name)) continue;
    if (auto k = kind_from_word(kind)) return k;
  }
  return std::nullopt;
}

}  // namespace tessaline::platform::detail
