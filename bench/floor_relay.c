/* The least a UDP relay hop can cost on this machine: one thread, two UDP
 * sockets and poll(), no header, no allocation, nothing between a datagram's
 * arrival and its departure but the system calls any relay needs. The
 * benchmarks run it beside a proxy so that what the proxy adds is read
 * against what the hop itself adds (two wake-ups), on the same machine at the
 * same moment.
 *
 * Usage: floor_relay ECHO_PORT
 *   Binds a loopback port for clients and prints it on its own line; relays
 *   every client datagram to 127.0.0.1:ECHO_PORT and every answer back to the
 *   client that sent last. Ends when its standard input closes, so it never
 *   outlives the benchmark that started it. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

static struct sockaddr_in loopback(unsigned port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int main(int argc, char** argv) {
  if (argc != 2 || atoi(argv[1]) <= 0 || atoi(argv[1]) > 65535) {
    fprintf(stderr, "usage: floor_relay ECHO_PORT\n");
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct sockaddr_in echo = loopback((unsigned)atoi(argv[1]));
  struct sockaddr_in front_addr = loopback(0);
  int front = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int back = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (front < 0 || back < 0 || bind(front, (struct sockaddr*)&front_addr, sizeof front_addr) != 0 ||
      connect(back, (struct sockaddr*)&echo, sizeof echo) != 0) {
    perror("floor_relay: socket setup");
    return 1;
  }
  socklen_t len = sizeof front_addr;
  getsockname(front, (struct sockaddr*)&front_addr, &len);
  printf("%u\n", ntohs(front_addr.sin_port));
  fflush(stdout);

  struct pollfd fds[3] = {{front, POLLIN, 0}, {back, POLLIN, 0}, {0, POLLIN, 0}};
  struct sockaddr_in client;
  socklen_t client_len = 0;
  static unsigned char buf[65536];
  for (;;) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      perror("floor_relay: poll");
      return 1;
    }
    if (fds[2].revents != 0) return 0; /* the benchmark is done or gone */
    if (fds[0].revents & POLLIN) {
      struct sockaddr_in from;
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(front, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr*)&from, &from_len);
      if (n >= 0) {
        client = from;
        client_len = from_len;
        send(back, buf, (size_t)n, MSG_DONTWAIT);
      }
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n = recv(back, buf, sizeof buf, MSG_DONTWAIT);
      if (n >= 0 && client_len != 0)
        sendto(front, buf, (size_t)n, MSG_DONTWAIT, (struct sockaddr*)&client, client_len);
    }
  }
}
