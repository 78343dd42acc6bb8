/* Sends messages that all differ: the load of the scanning benchmark's
 * "distinct" rows (smtp_compare.sh --scan), compiled by that script.
 *
 *   smtp_send_distinct host port sessions messages kib seed
 *
 * Like `smtp-source -s sessions -m messages -F file` (one message a session,
 * sessions at once), but every message carries an attachment of its own: a
 * text part and a base64 attachment of pseudo-random bytes, about kib KiB in
 * all, drawn from seed. A scanner that remembers clean results (libclamav
 * caches them by content, on both sides of the benchmark) sees every message
 * anew. The messages are made before the first connection, so making them is
 * not timed; the program prints the times (seconds since the epoch) at which
 * sending began and the last message was accepted. Exits 1 when a message
 * was not accepted (the reply goes to stderr), 2 on bad arguments.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static struct sockaddr_in g_addr;
static char** g_messages;
static size_t* g_sizes;
static int g_count;
static int g_next;
static int g_failures;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static uint64_t next_random(uint64_t* state) {
    uint64_t x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return *state = x;
}

static char* make_message(int kib, uint64_t seed, int index, size_t* size) {
    static const char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t raw = (size_t)kib * 1024 > 900 ? ((size_t)kib * 1024 - 900) * 3 / 4 : 512;
    if (raw < 512) raw = 512;
    size_t room = raw * 4 / 3 + raw / 28 + 2048;
    char* out = malloc(room);
    if (!out) return NULL;
    uint64_t state = seed * 1000003u + (uint64_t)index * 7919u + 88172645463325252ull;
    size_t n = (size_t)snprintf(out, room,
        "From: bench@origin.test\r\nTo: rcpt@dest.test\r\nSubject: figures %d KiB, %llu-%d\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=-bench-boundary\"\r\n\r\n"
        "--=-bench-boundary\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
        "The figures for this quarter are attached.\r\n\r\n"
        "--=-bench-boundary\r\nContent-Type: application/octet-stream; name=\"figures.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"figures.bin\"\r\n\r\n",
        kib, (unsigned long long)seed, index);
    /* 57 random bytes a line: 76 characters of base64. */
    for (size_t done = 0; done < raw; done += 57) {
        size_t line = raw - done < 57 ? raw - done : 57;
        unsigned char bytes[57];
        for (size_t i = 0; i < line; i += 8) {
            uint64_t r = next_random(&state);
            memcpy(bytes + i, &r, line - i < 8 ? line - i : 8);
        }
        for (size_t i = 0; i < line; i += 3) {
            uint32_t v = (uint32_t)bytes[i] << 16;
            if (i + 1 < line) v |= (uint32_t)bytes[i + 1] << 8;
            if (i + 2 < line) v |= bytes[i + 2];
            out[n++] = table[v >> 18 & 63];
            out[n++] = table[v >> 12 & 63];
            out[n++] = i + 1 < line ? table[v >> 6 & 63] : '=';
            out[n++] = i + 2 < line ? table[v & 63] : '=';
        }
        out[n++] = '\r';
        out[n++] = '\n';
    }
    n += (size_t)snprintf(out + n, room - n, "--=-bench-boundary--\r\n.\r\n");
    *size = n;
    return out;
}

/* Reads one whole reply (continuation lines too) into buf; its code or -1. */
static int read_reply(int fd, char* buf, size_t room) {
    size_t have = 0;
    for (;;) {
        ssize_t n = recv(fd, buf + have, room - 1 - have, 0);
        if (n <= 0) return -1;
        have += (size_t)n;
        buf[have] = '\0';
        /* The last line of a reply is "ddd " and ends in CR LF. */
        char* line = buf;
        for (;;) {
            char* end = strstr(line, "\r\n");
            if (!end) break;
            if (end - line >= 4 && line[3] == ' ') return atoi(line);
            line = end + 2;
        }
        if (have >= room - 1) return -1;
    }
}

static int send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

static int send_one(int index) {
    char reply[4096];
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int ok = connect(fd, (struct sockaddr*)&g_addr, sizeof g_addr) == 0 &&
             read_reply(fd, reply, sizeof reply) == 220;
    static const char* const steps[] = {"EHLO client.bench.invalid\r\n",
                                        "MAIL FROM:<bench@origin.test>\r\n",
                                        "RCPT TO:<rcpt@dest.test>\r\n"};
    for (int i = 0; ok && i < 3; ++i)
        ok = send_all(fd, steps[i], strlen(steps[i])) == 0 &&
             read_reply(fd, reply, sizeof reply) == 250;
    ok = ok && send_all(fd, "DATA\r\n", 6) == 0 && read_reply(fd, reply, sizeof reply) == 354;
    ok = ok && send_all(fd, g_messages[index], g_sizes[index]) == 0 &&
         read_reply(fd, reply, sizeof reply) == 250;
    if (ok) {
        send_all(fd, "QUIT\r\n", 6);
        read_reply(fd, reply, sizeof reply);
    } else {
        fprintf(stderr, "message %d not accepted: %.200s\n", index, reply);
    }
    close(fd);
    return ok ? 0 : -1;
}

static void* session(void* unused) {
    (void)unused;
    for (;;) {
        pthread_mutex_lock(&g_lock);
        int index = g_next < g_count ? g_next++ : -1;
        pthread_mutex_unlock(&g_lock);
        if (index < 0) return NULL;
        if (send_one(index) != 0) {
            pthread_mutex_lock(&g_lock);
            ++g_failures;
            pthread_mutex_unlock(&g_lock);
        }
    }
}

static double now(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s host port sessions messages kib seed\n", argv[0]);
        return 2;
    }
    int sessions = atoi(argv[3]), kib = atoi(argv[5]);
    g_count = atoi(argv[4]);
    uint64_t seed = strtoull(argv[6], NULL, 10);
    memset(&g_addr, 0, sizeof g_addr);
    g_addr.sin_family = AF_INET;
    g_addr.sin_port = htons((uint16_t)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &g_addr.sin_addr) != 1 || sessions < 1 || sessions > 1000 ||
        g_count < 1 || kib < 1 || kib > 100000) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    g_messages = calloc((size_t)g_count, sizeof *g_messages);
    g_sizes = calloc((size_t)g_count, sizeof *g_sizes);
    if (!g_messages || !g_sizes) return 2;
    for (int i = 0; i < g_count; ++i)
        if (!(g_messages[i] = make_message(kib, seed, i, &g_sizes[i]))) return 2;
    pthread_t* threads = calloc((size_t)sessions, sizeof *threads);
    if (!threads) return 2;
    double began = now();
    for (int i = 0; i < sessions; ++i)
        if (pthread_create(&threads[i], NULL, session, NULL) != 0) return 2;
    for (int i = 0; i < sessions; ++i) pthread_join(threads[i], NULL);
    printf("%.6f %.6f\n", began, now());
    return g_failures ? 1 : 0;
}
