// A diary site of its own for the page's tests: a prefix whose hive holds
// the settings, a diary, an attachment folder and a feed file in one
// temporary folder, and, when started, a real lighttpd or Apache on a free
// loopback port that serves it with that server's configuration from dist/,
// stopped by its process id. Chromium, headless, reads what it serves.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/prefix.h"

namespace webtest {

namespace fs = std::filesystem;

// One entry as the mail conversion writes it; empty texts are left out.
struct EntryToWrite {
  std::string subject, date, mailId, body;
  std::vector<std::pair<std::string, std::string>> files;  // stored name, originPath
};
std::string EntryXml(const EntryToWrite& e);

// The servers a site can be served by, each with its configuration from
// dist/ (dist/lighttpd/, dist/apache2/).
enum class Server { kLighttpd, kApache };
const char* ServerName(Server server);
bool Installed(Server server);
// For the names of the tests that run against each server.
inline void PrintTo(Server server, std::ostream* os) { *os << ServerName(server); }

class WebSite {
 public:
  explicit WebSite(Server server = Server::kLighttpd);
  ~WebSite();
  WebSite(const WebSite&) = delete;
  WebSite& operator=(const WebSite&) = delete;

  void Setting(const std::string& name, const std::string& value);
  void WriteDiary(const std::vector<EntryToWrite>& entries);
  // The same with each entry's XML as given (UTF-8), for forms EntryXml
  // does not write.
  void WriteDiaryXml(const std::vector<std::string>& entries);
  // A file in the attachment folder.
  void Publish(const std::string& storedName, const std::string& bytes);

  const fs::path& root() const { return root_.path(); }
  fs::path diary() const { return root_ / "site" / "diary.xml"; }
  fs::path files() const { return root_ / "site" / "files"; }
  fs::path feed() const { return root_ / "site" / "rss.xml"; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string Url(const std::string& path) const;
  std::string PageUrl(const std::string& query = "") const;

  // The server with its configuration from dist/; raises when it does not
  // come up. Its access log lines read "<status> <bytes> <path>", the path
  // as requested (without the query). The error log holds what the display
  // program wrote on its standard error.
  //
  // Both servers' sites are made as a web server's own site would be, with
  // the server's other sections giving away what they can: for lighttpd a
  // CGI assignment of .cgi, .php, .phtml and .wsgi names; for Apache the
  // same as CGI handlers, server-side includes for .shtml, and every option
  // and override on every folder. The configuration from dist/ must hold
  // against them.
  void StartServer();
  void StopServer();
  std::vector<std::string> AccessLog() const;
  std::string ErrorLog() const;
  Server server() const { return server_kind_; }

 private:
  // The paths both servers' configurations take, by their lowercase names
  // without the "qp_" of lighttpd's variables and Apache's definitions.
  std::vector<std::pair<std::string, std::string>> SiteVariables() const;
  void WriteLighttpdConf(const fs::path& conf) const;
  void WriteApacheConf(const fs::path& conf) const;

  Server server_kind_;
  testsupport::TempDir root_;
  testsupport::ScopedEnv prefix_;
  int port_;
  pid_t server_ = -1;
};

// Chromium, headless, with a profile of its own, offline. Its standard
// output, and the page's console messages (security-policy reports among
// them) from its log.
struct BrowserRun {
  int status = -1;
  std::string out;
  std::vector<std::string> console;
};
BrowserRun Chromium(const std::vector<std::string>& arguments);

// The DOM after load; and a PNG of the window.
BrowserRun DumpDom(const std::string& url);
BrowserRun Screenshot(const std::string& url, const fs::path& png, int width, int height);

}  // namespace webtest
