// The answers of a responder that answers many requests: the pages it
// made, kept while what they were made from is unchanged.
#pragma once

#include <string>

#include "web/display.h"

namespace web {

// The answer to `request` as CgiText(Answer(request)) gives it, into `out`
// (whose room is used again), and the line for the server's error log
// into `logLine`. A page for GET or HEAD is kept, for a few queries, while
// every input it was made from keeps its stamp, and answered from what was
// kept with the reader's own parts made anew: the session cookie of a
// reader without one and the form's token. Nothing of one reader's
// request is kept for another.
void AnswerKept(const Request& request, std::string& out, std::string& logLine);

}  // namespace web
