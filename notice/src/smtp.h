// One mail to one SMTP server through libcurl: TLS from the first byte on
// port 465, STARTTLS demanded on any other port unless the connection goes
// to the machine itself, certificates and host names always checked, no
// login.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace notice {

struct SmtpServer {
  std::string host;  // as it goes into the URL ("[::1]" for IPv6)
  std::string bare;  // as the resolver takes it ("::1")
  int port = 25;
};

// "host", "host:port", "[v6]:port" or a bare IPv6 address; nullopt for a
// text that is no host name or address, or a port out of range.
std::optional<SmtpServer> ParseSmtpServer(const std::string& text);

// A plain address "local@domain" that can stand in the envelope and the
// header as it is.
bool IsPlainAddress(const std::string& address);

struct SmtpResult {
  bool accepted = false;  // the server answered the end of the mail with 2xx
  std::string error;      // why not, in one line
};

// `progress` is called with the number of bytes handed over so far. Once
// `cancel` is set the call gives up within about a second, as a failure.
SmtpResult SendMail(const SmtpServer& server, const std::string& from, const std::string& to,
                    const std::string& message,
                    const std::function<void(size_t handed)>& progress = {},
                    const std::atomic<bool>* cancel = nullptr);

}  // namespace notice
