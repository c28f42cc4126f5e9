// "<file>.checked": the stamp of the comment file as the last writer left it
// (diary::FileStamp: device, inode, size, both times, a checksum of its end)
// and its last reply. While the stamp names the file as it is, the file is
// byte for byte what a writer made of a file it had read and checked: the
// next writer need not read it again, and a reader need not check the
// replies it does not show. Only a shortcut: a record that is missing, torn
// or names another state of the file (any other program's change moves the
// change time) changes nothing but the time taken.
#pragma once

#include <optional>
#include <string>

#include "comments/comments.h"
#include "diary/identity.h"

namespace comments::internal {

// The last reply (its Seq, MailID and text) of the open comment file `fd`,
// when the record beside `path` names the file's present state.
std::optional<Reply> RecordedLast(const std::string& path, int fd);

// Records the file just put in place. Not flushed: after a crash the record
// is missing or names a state of the file that is no more.
void RecordLast(const std::string& path, const diary::FileStamp& stamp, const Reply& last);

}  // namespace comments::internal
