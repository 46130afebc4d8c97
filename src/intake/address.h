// Bind addresses: "host:port" (TCP) or a Unix socket path, and the checks
// that keep one daemon from taking over another's socket path.
//
// A daemon that binds a Unix socket path itself:
//   cleanupDeadSocket(path)     before binding: a live socket or anything
//                               that is no socket is refused, a dead socket
//                               removed
//   socketFileIdentity(path)    right after binding: which file it made
//   removeOwnSocket(path, id)   at the end: removes the file only while it is
//                               still that one
// A listening socket handed over ready-made (by a service manager) needs
// none of these: its path belongs to whoever created it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace gl {

// True when the address contains ":" and the text after its last ":" is a
// decimal integer (an optional sign, then digits): a TCP address.
bool isIpAddressAndPort(std::string_view address);

// Makes a Unix socket path ready for binding; nothing for TCP addresses.
//   nothing at the path                 ready
//   a socket nobody accepts on          removed (left by a daemon that ended
//                                       without removing it)
//   a socket a process accepts on       refused: another daemon runs there,
//                                       and removing its socket would cut it
//                                       off from every PHP process
//   anything else (file, directory,     refused and left untouched
//   link, ...)
// A connection to a live socket is a version probe, so that a running daemon
// counts no decode failure for it. The error text is the line to log before
// exiting with status 1.
Status cleanupDeadSocket(std::string_view address);

// Which file a path names: device, inode number and the time its inode
// last changed. The inode number of a removed socket is often given to the
// next file made in the directory, so the number alone could take another
// daemon's new socket for ours; the change time (set when the file was
// made) tells them apart. A chmod or chown of our socket while we run
// changes it too: the socket is then left at exit, and the next start
// removes it as a dead one.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  int64_t ChangedSeconds = 0;
  int64_t ChangedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of what is at `path` (the link itself, not followed); none
// when nothing is there or it cannot be read.
std::optional<FileIdentity> socketFileIdentity(const std::string& path);

// Removes the file at `path` only when it is still the one `bound` names. A
// socket another daemon bound at the path since (after removing ours) stays.
// Nothing at the path is no error.
Status removeOwnSocket(const std::string& path, const FileIdentity& bound);

}  // namespace gl
