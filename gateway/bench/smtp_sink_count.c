/* The next hop of the mail-flow benchmark (smtp_compare.sh without --scan),
 * compiled by that script: an SMTP server that takes every message, throws
 * its text away and counts it.
 *
 *   smtp_sink_count address port count-file
 *
 * Postfix's smtp-sink, one process on one CPU, reads and parses every line:
 * with 5 MiB messages from 20 sessions it takes no more than 44 to 57
 * messages a second here, which held both sides of that row under the disk's
 * limit. This sink serves each connection on a thread of its own and looks
 * at message text only for the end of data ("CRLF . CRLF"), so the load, not
 * the sink, bounds the row. It answers every command in order (so pipelined
 * commands work), offers PIPELINING and 8BITMIME like smtp-sink, and after
 * every message rewrites count-file in place with the number of messages
 * taken so far (one line, read by the script). Exits 2 on bad arguments, 1
 * when it cannot listen.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static int g_count_fd;
static unsigned long long g_count;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static void count_message(void) {
    char line[32];
    pthread_mutex_lock(&g_lock);
    int n = snprintf(line, sizeof line, "%020llu\n", ++g_count);
    if (pwrite(g_count_fd, line, (size_t)n, 0) != n) perror("count file");
    pthread_mutex_unlock(&g_lock);
}

static int send_text(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = send(fd, text, left, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        text += n;
        left -= (size_t)n;
    }
    return 0;
}

/* The reply to one command line; NULL to close after "221". */
static const char* reply_to(const char* line, int* in_data) {
    if (!strncasecmp(line, "EHLO", 4))
        return "250-sink.bench.invalid\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SIZE 0\r\n";
    if (!strncasecmp(line, "DATA", 4)) {
        *in_data = 1;
        return "354 end data with <CR><LF>.<CR><LF>\r\n";
    }
    if (!strncasecmp(line, "QUIT", 4)) return NULL;
    return "250 ok\r\n";
}

static void* serve(void* arg) {
    int fd = (int)(long)arg;
    static const char end[] = "\r\n.\r\n";
    char buf[65536];
    char line[1024];
    size_t line_len = 0;
    int in_data = 0;
    int matched = 0; /* bytes of end[] matched so far in the message text */
    if (send_text(fd, "220 sink.bench.invalid ESMTP\r\n") != 0) goto done;
    for (;;) {
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            char c = buf[i];
            if (in_data) {
                if (matched == 0) {
                    /* Skip to the next CR at memchr speed. */
                    char* cr = memchr(buf + i, '\r', (size_t)(got - i));
                    if (!cr) break;
                    i = cr - buf;
                    c = '\r';
                }
                if (c == end[matched]) {
                    matched++;
                } else {
                    matched = c == '\r' ? 1 : 0;
                }
                if (matched == 5) {
                    in_data = 0;
                    matched = 0;
                    count_message();
                    if (send_text(fd, "250 queued\r\n") != 0) goto done;
                }
                continue;
            }
            if (c != '\n') {
                if (line_len + 1 < sizeof line) line[line_len++] = c;
                continue;
            }
            line[line_len] = '\0';
            line_len = 0;
            const char* reply = reply_to(line, &in_data);
            /* The text's first line may be the end itself: as if a CR LF came before. */
            if (in_data) matched = 2;
            if (!reply) {
                send_text(fd, "221 bye\r\n");
                goto done;
            }
            if (send_text(fd, reply) != 0) goto done;
        }
    }
done:
    close(fd);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s address port count-file\n", argv[0]);
        return 2;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
        fprintf(stderr, "bad address %s\n", argv[1]);
        return 2;
    }
    g_count_fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (g_count_fd < 0) {
        perror(argv[3]);
        return 2;
    }
    if (pwrite(g_count_fd, "0\n", 2, 0) != 2) perror("count file");
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
        listen(listener, 1024) != 0) {
        perror("listen");
        return 1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) continue;
        pthread_t thread;
        if (pthread_create(&thread, &attr, serve, (void*)(long)fd) != 0) close(fd);
    }
}
