// Winsock, over this machine's BSD sockets: the Winsock-only names (SOCKET,
// WSAStartup, closesocket, WSAGetLastError ...) with the platform's values;
// socket, sendto, recvfrom, bind, gethostbyname, gethostname, inet_addr,
// inet_ntoa, htons and the address structures are the BSD ones, which the
// platform's share.
//
//   WSADATA data;
//   WSAStartup(MAKEWORD(2, 2), &data);
//   SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
//   if (s != INVALID_SOCKET) sendto(s, text, len, 0, (sockaddr*)&to, sizeof(to));
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "WinTypes.h"

using SOCKET = UINT_PTR;
constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int SOCKET_ERROR = -1;

constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

constexpr int WSAEINVAL = 10022;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;

// 0, or WSAVERNOTSUPPORTED for a version below 2.0. The socket calls work
// without it here.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();
// The calling thread's last socket error, as a WSA code.
int WSAGetLastError();
int closesocket(SOCKET s);
