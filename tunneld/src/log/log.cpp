/*
 * Holds the process-wide log subscriber and writes each enabled event to standard error, the log
 * file and the test capture. install builds an Installed and swaps it in under g_install_lock.
 * log_event takes a shared copy, so an event being written keeps the old subscriber and its file
 * alive after a replacement. File writes and rotation are serialised by each Installed's own lock,
 * and standard error by a separate one.
 */
#include "log.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <mutex>

#include "log_line.hpp"
#include "tessaline/common/debug_text.hpp"

namespace tessaline::tunneld::logging {
namespace {

// The destructor closes the file once the last event holding this subscriber lets go of it.
struct Installed {
  Subscriber subscriber;
  std::mutex file_lock;
  std::uint64_t file_size = 0;  // guarded by file_lock
  ~Installed() {
    if (subscriber.file != nullptr) std::fclose(subscriber.file);
  }
};

std::mutex g_install_lock;
std::shared_ptr<Installed> g_installed;
std::mutex g_stderr_lock;

std::shared_ptr<Installed> current() {
  std::lock_guard lock(g_install_lock);
  return g_installed;
}

// One write per line; a failed write is reported once on standard error and the line is lost there.
void write_out(std::FILE* stream, const std::string& line, std::string_view what) {
  if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() || std::fflush(stream) != 0) {
    int error = errno;
    // The error flag is cleared so later lines are still tried.
    std::clearerr(stream);
    // A failure on standard error is not reported to standard error again.
    if (stream != stderr) {
      std::string notice = "[tunneld] failed to write a log line to " + std::string(what) + ": " +
                           std::system_category().message(error) + " (os error " + std::to_string(error) + ")\n";
      std::lock_guard lock(g_stderr_lock);
      std::fwrite(notice.data(), 1, notice.size(), stderr);
    }
  }
}

// The first kMaxFieldBytes bytes, not cutting a UTF-8 sequence in two.
std::string_view cut(std::string_view value) {
  // Only reached with values longer than kMaxFieldBytes, so value[end] exists. The walk backs off
  // UTF-8 continuation bytes, so a three-byte character starting at byte 4095 is cut at 4095 and
  // left out whole.
  std::size_t end = kMaxFieldBytes;
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return value.substr(0, end);
}

std::string cut_mark(std::size_t size) { return "\u2026(" + std::to_string(size) + " bytes)"; }

// Moves a full file aside and starts a new one. Called with the file lock held.
void rotate(Installed& installed) {
  Subscriber& s = installed.subscriber;
  std::fclose(s.file);
  s.file = nullptr;
  std::error_code ignored;
  std::filesystem::path old = s.file_path;
  old += ".1";
  // Rename errors are ignored, and writing goes on with whatever open_file returns.
  std::filesystem::rename(s.file_path, old, ignored);
  s.file = s.open_file(s.file_path);
  // A null result leaves the file closed, and later lines skip the file.
  if (s.file != nullptr) std::setvbuf(s.file, nullptr, _IONBF, 0);
  installed.file_size = 0;
}

}  // namespace

Field text(std::string_view name, std::string_view value) {
  if (value.size() <= kMaxFieldBytes) return Field{name, debug_quoted(value)};
  // The length mark goes after the closing quote and carries the value's full length.
  return Field{name, debug_quoted(cut(value)) + cut_mark(value.size())};
}

Field display(std::string_view name, std::string value) {
  if (value.size() <= kMaxFieldBytes) return Field{name, std::move(value)};
  return Field{name, std::string(cut(value)) + cut_mark(value.size())};
}
Field number(std::string_view name, std::uint64_t value) { return Field{name, std::to_string(value)}; }
Field signed_number(std::string_view name, std::int64_t value) { return Field{name, std::to_string(value)}; }

void install(Subscriber subscriber) {
  auto installed = std::make_shared<Installed>();
  if (subscriber.file != nullptr) std::setvbuf(subscriber.file, nullptr, _IONBF, 0);
  if (!subscriber.file_path.empty()) {
    std::error_code unknown;
    // Starts from the file's current size, so rotation counts what earlier runs wrote; an
    // unreadable size counts as 0.
    const auto size = std::filesystem::file_size(subscriber.file_path, unknown);
    installed->file_size = unknown ? 0 : size;
  }
  installed->subscriber = std::move(subscriber);
  std::lock_guard lock(g_install_lock);
  g_installed = std::move(installed);
}

bool enabled(Level level, std::string_view target) {
  auto installed = current();
  return installed && installed->subscriber.filter.enabled(level, target);
}

void log_event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto installed = current();
  if (!installed) return;
  const Subscriber& s = installed->subscriber;
  if (!s.filter.enabled(level, target)) return;
  auto now = std::chrono::system_clock::now();
  std::string plain = format_line(now, level, target, message, fields, false);
  if (s.to_stderr) {
    std::string coloured = s.stderr_colour ? format_line(now, level, target, message, fields, true) : plain;
    std::lock_guard lock(g_stderr_lock);
    write_out(stderr, coloured, "standard error");
  }
  {
    std::lock_guard lock(installed->file_lock);
    Subscriber& out = installed->subscriber;  // its file changes only under this lock
    // The file_size > 0 test lets an oversized line go into an empty file instead of rotating
    // again. For example, with a limit of 10485760, a size of 10485700 and a 100-byte line,
    // 10485800 exceeds the limit, so the file rotates first.
    if (out.file != nullptr && !out.file_path.empty() && out.open_file && installed->file_size > 0 &&
        installed->file_size + plain.size() > out.file_limit) {
      rotate(*installed);
    }
    if (out.file != nullptr) {
      write_out(out.file, plain, "tunneld.log");
      installed->file_size += plain.size();
    }
  }
  if (s.capture) s.capture(plain);
}

}  // namespace tessaline::tunneld::logging
