#include "base/loopback.h"

#include <arpa/inet.h>

bool is_loopback(const in_addr &address) { return (ntohl(address.s_addr) >> 24) == 127; }

bool is_loopback(const in6_addr &address) {
  return IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
}
