/* A Winsock game client for the redirector's Wine tests: it reaches a TCP
 * echo server three ways (a blocking connect, a non-blocking connect waited
 * for with select, ConnectEx) and a UDP echo server with sendto/recvfrom, and
 * prints one line per attempt: "<kind> ok <answer>" or "<kind> fail <code>".
 * SEND_DELAY_MS holds each connection unused for a while once it is up: Wine
 * hands a connection's descriptor to the program only at its first use, so
 * until then only the prefix's server holds it.
 * Usage: game.exe HOST TCP_PORT UDP_PORT [ROUNDS] [PAUSE_MS] [SEND_DELAY_MS] */
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static struct sockaddr_in target(const char *host, int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((u_short)port);
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

static int send_delay;

/* Sends a line and prints what comes back (the echo server's answer). */
static void exchange(const char *kind, SOCKET s) {
  char buf[256];
  const char *msg = "hello\n";
  int n;
  if (send_delay > 0) Sleep(send_delay);
  if (send(s, msg, (int)strlen(msg), 0) == SOCKET_ERROR) {
    printf("%s fail send %d\n", kind, WSAGetLastError());
    return;
  }
  n = recv(s, buf, sizeof buf - 1, 0);
  if (n <= 0) {
    printf("%s fail recv %d\n", kind, WSAGetLastError());
    return;
  }
  buf[n] = 0;
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = 0;
  printf("%s ok %s\n", kind, buf);
}

static void blocking(const char *host, int port) {
  struct sockaddr_in a = target(host, port);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (connect(s, (struct sockaddr *)&a, sizeof a) == SOCKET_ERROR)
    printf("blocking fail connect %d\n", WSAGetLastError());
  else
    exchange("blocking", s);
  closesocket(s);
}

static void nonblocking(const char *host, int port) {
  struct sockaddr_in a = target(host, port);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  u_long on = 1, off = 0;
  fd_set w;
  struct timeval tv = {10, 0};
  ioctlsocket(s, FIONBIO, &on);
  if (connect(s, (struct sockaddr *)&a, sizeof a) == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) {
    printf("nonblocking fail connect %d\n", WSAGetLastError());
  } else {
    FD_ZERO(&w);
    FD_SET(s, &w);
    if (select(0, NULL, &w, NULL, &tv) != 1) {
      printf("nonblocking fail select %d\n", WSAGetLastError());
    } else {
      ioctlsocket(s, FIONBIO, &off);
      exchange("nonblocking", s);
    }
  }
  closesocket(s);
}

static void connectex(const char *host, int port) {
  struct sockaddr_in a = target(host, port), any;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  GUID guid = WSAID_CONNECTEX;
  LPFN_CONNECTEX fn = NULL;
  DWORD bytes = 0, flags = 0;
  OVERLAPPED ov;
  memset(&any, 0, sizeof any);
  any.sin_family = AF_INET;
  memset(&ov, 0, sizeof ov);
  ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &fn, sizeof fn, &bytes, NULL,
               NULL) == SOCKET_ERROR) {
    printf("connectex fail ioctl %d\n", WSAGetLastError());
  } else if (bind(s, (struct sockaddr *)&any, sizeof any) == SOCKET_ERROR) {
    printf("connectex fail bind %d\n", WSAGetLastError());
  } else if (!fn(s, (struct sockaddr *)&a, sizeof a, NULL, 0, NULL, &ov) &&
             WSAGetLastError() != ERROR_IO_PENDING) {
    printf("connectex fail connect %d\n", WSAGetLastError());
  } else if (!WSAGetOverlappedResult(s, &ov, &bytes, TRUE, &flags)) {
    printf("connectex fail wait %d\n", WSAGetLastError());
  } else {
    setsockopt(s, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, NULL, 0);
    exchange("connectex", s);
  }
  CloseHandle(ov.hEvent);
  closesocket(s);
}

static void datagram(const char *host, int port) {
  struct sockaddr_in a = target(host, port);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  DWORD timeout = 5000;
  char buf[256];
  int n;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout);
  if (sendto(s, "hello\n", 6, 0, (struct sockaddr *)&a, sizeof a) == SOCKET_ERROR) {
    printf("udp fail sendto %d\n", WSAGetLastError());
  } else if ((n = recvfrom(s, buf, sizeof buf - 1, 0, NULL, NULL)) <= 0) {
    printf("udp fail recvfrom %d\n", WSAGetLastError());
  } else {
    buf[n] = 0;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = 0;
    printf("udp ok %s\n", buf);
  }
  closesocket(s);
}

int main(int argc, char **argv) {
  WSADATA wsa;
  int rounds, pause, i;
  if (argc < 4) {
    fprintf(stderr, "usage: game.exe HOST TCP_PORT UDP_PORT [ROUNDS] [PAUSE_MS] [SEND_DELAY_MS]\n");
    return 2;
  }
  rounds = argc > 4 ? atoi(argv[4]) : 1;
  pause = argc > 5 ? atoi(argv[5]) : 0;
  send_delay = argc > 6 ? atoi(argv[6]) : 0;
  setvbuf(stdout, NULL, _IONBF, 0);
  WSAStartup(MAKEWORD(2, 2), &wsa);
  for (i = 0; i < rounds; i++) {
    blocking(argv[1], atoi(argv[2]));
    nonblocking(argv[1], atoi(argv[2]));
    connectex(argv[1], atoi(argv[2]));
    datagram(argv[1], atoi(argv[3]));
    if (pause > 0) Sleep(pause);
  }
  WSACleanup();
  return 0;
}
