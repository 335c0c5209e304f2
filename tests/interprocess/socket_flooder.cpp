// socket_flooder UID SOCKET_PATH: becomes the user UID (it is started as root) and then connects to
// the local socket at SOCKET_PATH and closes the connection at once, again and again, until it is
// killed. Its first line of output ("flooding") says that it runs as that user.
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3 || std::strlen(argv[2]) >= sizeof(sockaddr_un{}.sun_path)) {
        std::fprintf(stderr, "usage: socket_flooder UID SOCKET_PATH\n");
        return 2;
    }
    // Never outlives the test that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0 || getuid() != uid) {
        std::perror("socket_flooder: cannot become the user");
        return 1;
    }
    std::printf("flooding\n");
    std::fflush(stdout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, argv[2]);
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        close(fd);
    }
}
