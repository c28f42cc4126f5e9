// The display page behind a web server's gateway: the request from the
// variables the server sets (a CGI program's environment, a FastCGI
// request's parameters) and the body it hands over, and the FastCGI
// responder that answers one request after another in one process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "web/display.h"

namespace web {

// A gateway variable by its name ("" when unset), and the next bytes of the
// request's body into `buffer` (0 at its end or on an error).
using GatewayVariable = std::function<std::string(const std::string& name)>;
using BodyRead = std::function<size_t(char* buffer, size_t size)>;

// The request the variables and the body describe. The body is read up to
// its bound (bodyTooLarge when CONTENT_LENGTH announces more), and the rest
// of a larger one is read and dropped, up to a further bound: a server that
// hands the body over a socket resets the connection when it is closed with
// bytes unread, before the answer reaches the reader.
Request GatewayRequest(const GatewayVariable& variable, const BodyRead& read);

// A listening socket for the responder, from the text of --fastcgi:
//   unix:PATH   a socket of its own at PATH, made with the umask's rights;
//               a socket left there by a responder that is gone is replaced,
//               anything else at PATH (a file, a responder that answers)
//               is an error
//   systemd     the socket a service manager passed (LISTEN_FDS, fd 3)
// Gives -1 and says why in `error` when there is none.
int ListenOn(const std::string& address, std::string& error);

// Answers the FastCGI requests that come to `listenFd` one after another:
// each request is read and answered whole before the next is taken, and
// nothing of one stays for the next but what the cached settings hold.
// SIGTERM (and SIGINT, SIGHUP) end it after the request in hand; it gives
// the exit status. A socket `ownPath` made by ListenOn goes with it.
int ServeFastCgi(int listenFd, const std::string& ownPath = {});

}  // namespace web
