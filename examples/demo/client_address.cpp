#include "client_address.h"

#include "page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace site {
namespace {

constexpr const char *kRealIpField = "X-Real-IP";
constexpr const char *kForwardedForField = "X-Forwarded-For";
// The longest address text: an IPv6 address with an IPv4 tail.
constexpr size_t kMaxAddressLength = INET6_ADDRSTRLEN - 1;
constexpr std::string_view kAddressCharacters = "0123456789abcdefABCDEF.:";
constexpr std::string_view kBlanks = " \t";
// A connection whose peer cannot be read still counts, as one address.
constexpr const char *kUnknownAddress = "unknown";

bool proxy_fields_trusted = false;

std::string_view trimmed(std::string_view text) {
    const size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

// Only address characters: a field that holds anything else names no
// address, and its text never becomes a key of the throttle's table.
std::optional<std::string> address_in(std::string_view text) {
    text = trimmed(text);
    if (text.empty() || text.size() > kMaxAddressLength ||
        text.find_first_not_of(kAddressCharacters) != std::string_view::npos)
        return std::nullopt;
    return std::string(text);
}

// nginx sets X-Real-IP to the address that connected to it; it appends that
// address to X-Forwarded-For, whose earlier entries the client wrote itself.
std::optional<std::string> proxy_named_address() {
    if (const std::optional<std::string> real_ip = taken(get_header(kRealIpField))) return address_in(*real_ip);
    const std::optional<std::string> forwarded = taken(get_header(kForwardedForField));
    if (!forwarded) return std::nullopt;
    const size_t comma = forwarded->rfind(',');
    return address_in(comma == std::string::npos ? *forwarded : forwarded->substr(comma + 1));
}

std::string peer_address() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(current_client_socket, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return kUnknownAddress;
    char text[INET6_ADDRSTRLEN] = {};
    const void *address = nullptr;
    if (peer.ss_family == AF_INET) address = &reinterpret_cast<const sockaddr_in *>(&peer)->sin_addr;
    if (peer.ss_family == AF_INET6) address = &reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_addr;
    if (address == nullptr || inet_ntop(peer.ss_family, address, text, sizeof text) == nullptr) return kUnknownAddress;
    return text;
}

}  // namespace

void trust_proxy_address_fields() { proxy_fields_trusted = true; }

std::string client_address() {
    if (proxy_fields_trusted) {
        if (std::optional<std::string> named = proxy_named_address()) return *named;
    }
    return peer_address();
}

}  // namespace site
