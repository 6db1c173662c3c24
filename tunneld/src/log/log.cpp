#include "log.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <mutex>

#include "log_line.hpp"
#include "tessaline/common/debug_text.hpp"

namespace tessaline::tunneld::logging {
namespace {

struct Installed {
  Subscriber subscriber;
  std::mutex file_lock;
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
    std::clearerr(stream);
    if (stream != stderr) {
      std::string notice = "[tunneld] failed to write a log line to " + std::string(what) + ": " +
                           std::system_category().message(error) + " (os error " + std::to_string(error) + ")\n";
      std::lock_guard lock(g_stderr_lock);
      std::fwrite(notice.data(), 1, notice.size(), stderr);
    }
  }
}

}  // namespace

Field text(std::string_view name, std::string_view value) { return Field{name, debug_quoted(value)}; }
Field display(std::string_view name, std::string value) { return Field{name, std::move(value)}; }
Field number(std::string_view name, std::uint64_t value) { return Field{name, std::to_string(value)}; }
Field signed_number(std::string_view name, std::int64_t value) { return Field{name, std::to_string(value)}; }

void install(Subscriber subscriber) {
  auto installed = std::make_shared<Installed>();
  if (subscriber.file != nullptr) std::setvbuf(subscriber.file, nullptr, _IONBF, 0);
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
  if (s.file != nullptr) {
    std::lock_guard lock(installed->file_lock);
    write_out(s.file, plain, "tunneld.log");
  }
  if (s.capture) s.capture(plain);
}

}  // namespace tessaline::tunneld::logging
