/* http_connect PORT COUNT: COUNT times connect to 127.0.0.1:PORT, send one
 * GET for a path no route serves, read the answer to the server's close;
 * prints p50 and p90 in microseconds. What it times is the front door
 * alone: the accept, the hand-over to the task that reads, one small answer. */
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int cmp(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: http_connect PORT COUNT\n");
        return 2;
    }
    const int port = atoi(argv[1]), n = atoi(argv[2]);
    const char *req = "GET /nothing-here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    double *t = malloc(n * sizeof *t);
    char buf[4096];
    for (int i = 0; i < n; i++) {
        struct sockaddr_in a = {0};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const double t0 = now_us();
        int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
            perror("connect");
            return 1;
        }
        if (write(fd, req, strlen(req)) < 0) {
            perror("write");
            return 1;
        }
        ssize_t k, got = 0;
        while ((k = read(fd, buf, sizeof buf)) > 0) got += k;
        close(fd);
        t[i] = now_us() - t0;
        if (got == 0) {
            fprintf(stderr, "no answer\n");
            return 1;
        }
    }
    qsort(t, n, sizeof *t, cmp);
    printf("p50=%.1f p90=%.1f\n", t[n / 2], t[n * 9 / 10]);
    return 0;
}
