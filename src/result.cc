/*
 * Turns an errno value into the three texts the program shows: the user's message with the number
 * appended, a debug form with a kind name, code and quoted message, and the symbolic name. The
 * message and the debug form both take their text from error_description, so they agree for one
 * errno.
 */
#include "result.h"

#include <errno.h>
#include <string.h>

#include <fmt/format.h>

#include "utils.h"

namespace toolstow {

namespace {

// Names follow the error kinds users know from other tools' reports.
const char* error_kind(int errnum) {
  // EPERM and EACCES share one kind; any value not listed, zero included, falls to
  // "Uncategorized".
  switch (errnum) {
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case ENOENT:
      return "NotFound";
    case EINTR:
      return "Interrupted";
    case E2BIG:
      return "ArgumentListTooLong";
    case EAGAIN:
      return "WouldBlock";
    case ENOMEM:
      return "OutOfMemory";
    case EBUSY:
      return "ResourceBusy";
    case EEXIST:
      return "AlreadyExists";
    case EXDEV:
      return "CrossesDevices";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EINVAL:
      return "InvalidInput";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EFBIG:
      return "FileTooLarge";
    case ENOSPC:
      return "StorageFull";
    case ESPIPE:
      return "NotSeekable";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EMLINK:
      return "TooManyLinks";
    case EPIPE:
      return "BrokenPipe";
    case EDEADLK:
      return "Deadlock";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ENOSYS:
      return "Unsupported";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case ELOOP:
      return "FilesystemLoop";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENETDOWN:
      return "NetworkDown";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ECONNRESET:
      return "ConnectionReset";
    case ENOTCONN:
      return "NotConnected";
    case ETIMEDOUT:
      return "TimedOut";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EDQUOT:
      return "FilesystemQuotaExceeded";
    default:
      return "Uncategorized";
  }
}

std::string error_description(int errnum) {
  // The result may point into this buffer, so the returned std::string is built from it before the
  // buffer goes out of scope.
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return strerror_r(errnum, buffer, sizeof buffer);
}

}  // namespace

Error sys_error(int errnum) {
  // The errno is kept beside the text, so a caller can still build the debug form from the Error
  // later.
  return Error{
      fmt::format("{} (os error {})", error_description(errnum), errnum),
      errnum};
}

std::string sys_error_debug(int errnum) {
  // Doubled braces are fmt's escape for literal braces; the message goes through
  // utils::quoted_form before it is placed.
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", errnum,
                     error_kind(errnum),
                     utils::quoted_form(error_description(errnum)));
}

std::string errno_name(int errnum) {
  const char* name = strerrorname_np(errnum);
  // A null result falls back to the decimal number, so a value with no known name, such as 9999,
  // becomes "9999".
  return name != nullptr ? name : fmt::format("{}", errnum);
}

}  // namespace toolstow
