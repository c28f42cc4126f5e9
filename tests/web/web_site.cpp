#include "web_site.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "diary_files.h"
#include "hive/hive.h"
#include "testsupport/net.h"
#include "xml/text.h"

namespace webtest {
namespace {

using namespace std::chrono_literals;

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, so each one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A text for a lighttpd configuration string.
std::string ConfString(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    // The backslash is escaped too, as otherwise one at the end of the text would swallow the
    // closing quote. The Apache configuration uses this form as well.
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// Empty text leaves the whole element out, so an entry without a subject has no M_Subject rather
// than an empty one. Only the text is escaped; the name must already be a valid element name.
void Field(std::string& out, const std::string& name, const std::string& text) {
  if (text.empty()) return;
  out += "<" + name + ">";
  xml::AppendEscapedText(out, text);
  out += "</" + name + ">";
}

}  // namespace

std::string EntryXml(const EntryToWrite& e) {
  std::string x = "<MailMessage>";
  Field(x, "M_From", "writer@example.jp");
  Field(x, "M_Subject", e.subject);
  Field(x, "M_Date", e.date);
  Field(x, "M_body", e.body);
  // The element's text is the name the file is stored under, the one to give Publish; the
  // originPath attribute holds where it came from. The two need different escaping, since an
  // attribute value also has to keep its quotes intact.
  for (const auto& [stored, origin] : e.files) {
    x += "<M_file originPath=\"";
    xml::AppendEscapedAttribute(x, origin);
    x += "\">";
    xml::AppendEscapedText(x, stored);
    x += "</M_file>";
  }
  Field(x, "RcvTime", "2026/04/01 00:00:00");
  Field(x, "MailID", e.mailId);
  return x + "</MailMessage>";
}

const char* ServerName(Server server) { return server == Server::kApache ? "apache" : "lighttpd"; }

bool Installed(Server server) {
  // With an error code, exists() reports a failed lookup as false instead of throwing.
  std::error_code ec;
  return fs::exists(server == Server::kApache ? "/usr/sbin/apache2" : "/usr/sbin/lighttpd", ec);
}

// The port is settled here and not in StartServer because the AttachFileURL and WebURL settings
// below already contain it. The log directory must exist before a server starts, as its logs,
// sockets and process files go there.
WebSite::WebSite(Server server)
    : server_kind_(server),
      root_("qp-web"),
      prefix_("QUILLPOST_PREFIX", (root_ / "prefix").string()),
      port_(testsupport::FreePort("127.0.0.1")) {
  fs::create_directories(files());
  fs::create_directories(root_ / "prefix");
  fs::create_directories(root_ / "empty");
  fs::create_directories(root_ / "log");
  Setting("SaveXMLFile", diary().string());
  Setting("AttachFileDir", files().string());
  Setting("AttachFileURL", Url("/Quillpost3/files/"));
  Setting("RSSSavePath", feed().string());
  Setting("WebURL", PageUrl());
  Setting("ImageExtentions", "jpg,jpeg,png,gif");
  Setting("thisisTitle", "桜の日記");
}

// The destructor's body runs before the members are destroyed, so the server has ended while root_
// and prefix_ still exist.
WebSite::~WebSite() { StopServer(); }

void WebSite::Setting(const std::string& name, const std::string& value) {
  hive::Hive::Default().SetValue("HKLM\\Software\\Quillpost3", name, hive::Value::String(value));
}

void WebSite::WriteDiary(const std::vector<EntryToWrite>& entries) {
  std::vector<std::string> xml;
  for (const auto& e : entries) xml.push_back(EntryXml(e));
  WriteDiaryXml(xml);
}

// Takes entries as ready XML, so a test can also write ones that EntryXml would never produce.
void WebSite::WriteDiaryXml(const std::vector<std::string>& entries) {
  diarytest::WriteDiary(diary(), entries);
}

void WebSite::Publish(const std::string& storedName, const std::string& bytes) {
  testsupport::WriteFile(files() / storedName, bytes);
}

// The path must begin with a slash, or it would run into the port number.
std::string WebSite::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The query is given without its question mark and already encoded: id=3 ends the URL in
// display.asp?id=3, and an empty one adds nothing.
std::string WebSite::PageUrl(const std::string& query) const {
  return Url("/Quillpost3/display.asp") + (query.empty() ? "" : "?" + query);
}

// Names are in lower case and without prefix: page_path becomes var.qp_page_path for lighttpd and
// QP_PAGE_PATH for Apache. files_path and files_dir both end in a slash, so that exchanging one
// for the other at the front of a path leaves the file name whole.
std::vector<std::pair<std::string, std::string>> WebSite::SiteVariables() const {
  return {
      {"page_path", "/Quillpost3/display.asp"},
      {"page_program", (testsupport::BinDir() / "quillpost3-display").string()},
      {"prefix", (root_ / "prefix").string()},
      {"files_path", "/Quillpost3/files/"},
      {"files_dir", files().string() + "/"},
      {"feed_path", "/Quillpost3/rss.xml"},
      {"feed_file", feed().string()},
  };
}

void WebSite::WriteLighttpdConf(const fs::path& conf) const {
  std::string c;
  c += "var.qp_bind = \"127.0.0.1\"\n";
  c += "var.qp_port = " + std::to_string(port_) + "\n";
  for (const auto& [name, value] : SiteVariables())
    c += "var.qp_" + name + " = " + ConfString(value) + "\n";
  c += "var.qp_empty_dir = " + ConfString((root_ / "empty").string()) + "\n";
  c += "var.qp_log_dir = " + ConfString((root_ / "log").string()) + "\n";
  c += "var.qp_socket = " + ConfString((root_ / "log" / "display.sock").string()) + "\n";
  // The variables have to stand above this line, because lighttpd evaluates its configuration in
  // order and the included file can use only what is already defined. QP_SOURCE_DIR must be a
  // string literal, since it is joined to the path by the compiler.
  c += "include " + ConfString(QP_SOURCE_DIR "/dist/lighttpd/quillpost3.conf") + "\n";
  // The rest of the site would run these names as programs.
  c += "cgi.assign = ( \".cgi\" => \"\", \".php\" => \"/bin/sh\", \".phtml\" => \"/bin/sh\", "
       "\".wsgi\" => \"/bin/sh\" )\n";
  // The tests also read which requests were answered how.
  c += "server.modules += ( \"mod_accesslog\" )\n";
  c += "accesslog.filename = " + ConfString((root_ / "log" / "access.log").string()) + "\n";
  c += "accesslog.format = \"%>s %b %U\"\n";
  testsupport::WriteFile(conf, c);
}

void WebSite::WriteApacheConf(const fs::path& conf) const {
  const std::string log = (root_ / "log").string();
  const std::string modules = "/usr/lib/apache2/modules/";
  std::string c;
  c += "ServerRoot " + ConfString(log) + "\n";
  c += "DefaultRuntimeDir " + ConfString(log) + "\n";
  c += "PidFile " + ConfString(log + "/apache2.pid") + "\n";
  c += "ScriptSock " + ConfString(log + "/cgid.sock") + "\n";
  c += "Listen 127.0.0.1:" + std::to_string(port_) + "\n";
  c += "ServerName 127.0.0.1\n";
  // Started by root, Apache serves as an account of its own; the group is
  // the one the site's files were made with, as the README's group access.
  if (geteuid() == 0) c += "User #65534\nGroup #" + std::to_string(getegid()) + "\n";
  // Each name serves twice: mime gives LoadModule mime_module with the file mod_mime.so.
  for (const char* m : {"mpm_event", "authz_core", "mime", "alias", "cgid", "env", "headers", "dir",
                        "autoindex", "include", "fcgid"})
    c += std::string("LoadModule ") + m + "_module " + modules + "mod_" + m + ".so\n";
  // The FastCGI process manager's sockets and table, in the site's own
  // folder.
  c += "FcgidIPCDir " + ConfString(log + "/fcgid") + "\n";
  c += "FcgidProcessTableFile " + ConfString(log + "/fcgid-shm") + "\n";
  // Without a types file Apache would look for its default one and refuse to start, so /dev/null
  // stands in as an empty list.
  std::error_code ec;
  c += std::string("TypesConfig ") +
       (fs::exists("/etc/mime.types", ec) ? "/etc/mime.types" : "/dev/null") + "\n";
  c += "ErrorLog " + ConfString(log + "/apache-error.log") + "\n";
  c += "LogFormat \"%>s %B %r\" qp\n";
  c += "CustomLog " + ConfString(log + "/access.log") + " qp\n";
  c += "DocumentRoot " + ConfString((root_ / "empty").string()) + "\n";
  // The rest of the server gives away all it can.
  c += "<Directory />\n  Options All\n  AllowOverride All\n  Require all granted\n</Directory>\n";
  c += "AddHandler cgi-script .cgi .php .phtml .wsgi\n";
  c += "AddType text/html .shtml\nAddOutputFilter INCLUDES .shtml\n";
  // Taken by value, as the name is turned to upper case in place. The cast to unsigned char is
  // needed because toupper is undefined for negative values.
  for (auto [name, value] : SiteVariables()) {
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    c += "Define QP_" + name + " " + ConfString(value) + "\n";
  }
  c += "Include " + ConfString(QP_SOURCE_DIR "/dist/apache2/quillpost3.conf") + "\n";
  testsupport::WriteFile(conf, c);
  // Its account reaches the site through the group, as the server's
  // account reaches a writer's files.
  if (geteuid() == 0) fs::permissions(root_.path(), static_cast<fs::perms>(0750));
}

// Does nothing if a server is already running. Throws if the server exits early or does not listen
// within 15 seconds, with its error log in the message; in both cases server_ is -1 again
// afterwards.
void WebSite::StartServer() {
  if (server_ > 0) return;
  const bool apache = server_kind_ == Server::kApache;
  const fs::path conf = root_ / (apache ? "apache2.conf" : "lighttpd.conf");
  if (apache)
    WriteApacheConf(conf);
  else
    WriteLighttpdConf(conf);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A process group of its own keeps signals from the terminal, such as Ctrl-C, from reaching
    // the server directly. The foreground options below matter too: a server that detached itself
    // would look to the parent as if it had exited.
    setpgid(0, 0);
    if (apache)
      execl("/usr/sbin/apache2", "apache2", "-DFOREGROUND", "-f", conf.c_str(),
            static_cast<char*>(nullptr));
    else
      execlp("lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit skips the exit handlers and buffered output copied from
    // the parent, and the wait loop then reports the early exit.
    _exit(127);
  }
  server_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    // Checked before the port, so a bad configuration fails at once instead of after the full
    // wait. The process is reaped here, so its number must be forgotten lest StopServer signal it.
    if (waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      throw std::runtime_error(std::string(ServerName(server_kind_)) + " exited at start:\n" +
                               ErrorLog());
    }
    if (testsupport::Accepts("127.0.0.1", port_)) return;
    std::this_thread::sleep_for(20ms);
  }
  StopServer();
  throw std::runtime_error(std::string(ServerName(server_kind_)) + " did not start listening:\n" +
                           ErrorLog());
}

void WebSite::StopServer() {
  // This guard is vital: kill() with -1 would signal every process it may, and with 0 the test's
  // own group.
  if (server_ <= 0) return;
  kill(server_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status;
  // Zero means still running. After 5 seconds of polling SIGKILL follows, and the blocking wait
  // then collects the process so no zombie remains.
  while (waitpid(server_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(server_, SIGKILL);
      waitpid(server_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  server_ = -1;
}

// Gives one "status bytes path" line per request for either server, or an empty list if there is
// no log yet.
std::vector<std::string> WebSite::AccessLog() const {
  std::vector<std::string> lines;
  std::ifstream in(root_ / "log" / "access.log");
  for (std::string line; std::getline(in, line);) {
    // Apache logs the request line ("GET <target> HTTP/1.1"): its path as
    // lighttpd's %U gives it.
    if (server_kind_ == Server::kApache) {
      // For "200 512 GET /a.asp?id=3 HTTP/1.1", method is the space before GET and target the one
      // after it. The path is cut at the question mark or space, leaving "200 512 /a.asp". Lines
      // with fewer spaces are kept as they are.
      const size_t method = line.find(' ', line.find(' ') + 1);
      const size_t target = line.find(' ', method + 1);
      if (method != std::string::npos && target != std::string::npos) {
        std::string path = line.substr(target + 1);
        path = path.substr(0, path.find_first_of("? "));
        line = line.substr(0, method + 1) + path;
      }
    }
    lines.push_back(line);
  }
  return lines;
}

std::string WebSite::ErrorLog() const {
  // lighttpd keeps what its CGI programs say in a breakage log of its own.
  const std::vector<const char*> logs =
      server_kind_ == Server::kApache
          ? std::vector<const char*>{"apache-error.log"}
          : std::vector<const char*>{"lighttpd-error.log", "lighttpd-breakage.log"};
  // Logs that do not exist are skipped, so the result may be empty.
  std::string text;
  std::error_code ec;
  for (const char* name : logs)
    if (const fs::path f = root_ / "log" / name; fs::exists(f, ec))
      text += testsupport::ReadFile(f);
  return text;
}

// Each run gets a fresh profile, so no cache or cookies carry over from one to the next. The
// command goes through a shell, hence the quoting of every argument.
BrowserRun Chromium(const std::vector<std::string>& arguments) {
  testsupport::TempDir profile("qp-chromium");
  std::string cmd =
      "timeout 120 chromium --headless --disable-gpu --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--enable-logging=stderr --log-level=0 --user-data-dir=" +
      Quote((profile / "profile").string());
  // Chromium's sandbox cannot start under root.
  if (geteuid() == 0) cmd += " --no-sandbox";
  for (const auto& a : arguments) cmd += " " + Quote(a);
  const fs::path log = profile / "log";
  // Sending stderr to a file keeps the browser's log out of the captured output, which for DumpDom
  // is the page itself. Console messages are then picked from that file by their :CONSOLE mark.
  cmd += " 2>" + Quote(log.string());
  auto r = testsupport::RunCommand(cmd);
  BrowserRun run{r.status, r.out, {}};
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(":CONSOLE") != std::string::npos) run.console.push_back(line);
  return run;
}

BrowserRun DumpDom(const std::string& url) { return Chromium({"--dump-dom", url}); }

// Width and height are in pixels and set the window, so 800 and 600 give --window-size=800,600;
// scrollbars are hidden to keep them out of the picture.
BrowserRun Screenshot(const std::string& url, const fs::path& png, int width, int height) {
  return Chromium({"--hide-scrollbars",
                   "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                   "--screenshot=" + png.string(), url});
}

}  // namespace webtest
