// A socket BIO that never raises SIGPIPE (send with MSG_NOSIGNAL), so a peer
// that went away gives an error instead of killing the process. Internal to
// TlsConn; the BIO method is made once and shared by every thread.
#pragma once

typedef struct bio_st BIO;

namespace tq::net {

BIO* newQuietSocketBio(int fd);

}  // namespace tq::net
