// What a home router answers the port-mapping jobs, read by the NAT-PMP and UPnP libraries
// before our jobs take from it: the NAT-PMP answer (sent over loopback from a gateway
// address of this process's own, so that the library's socket code reads it as it would a
// router's), the gateway's device description and a SOAP reply. The first byte picks the
// reply. The jobs take the control URL and the service type from a description, so those
// must always come out as bounded texts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <natpmp.h>

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/communicator/port_mapping.h"
#include "fuzz_support.h"

namespace {

void require(bool condition)
{
    if (!condition) std::abort();
}

constexpr std::uint16_t natpmp_port = 5351;
constexpr std::uint16_t mapped_port = 41000;

// A NAT-PMP gateway on a loopback address of its own (several fuzz processes may run).
struct loopback_gateway {
    loopback_gateway()
    {
        socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        require(socket >= 0);
        for (unsigned attempt = 0; attempt < 256; ++attempt) {
            const unsigned pick = static_cast<unsigned>(::getpid()) + attempt;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(natpmp_port);
            local.sin_addr.s_addr = htonl(0x7F000000u | (0x5Au << 16) | ((pick & 0xFFu) << 8) | (1 + (pick >> 8) % 254));
            if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
                address = local.sin_addr.s_addr;
                return;
            }
        }
        std::abort();
    }
    int socket = -1;
    in_addr_t address = 0;
};

loopback_gateway& gateway()
{
    static loopback_gateway g;
    return g;
}

void natpmp_answer(const std::uint8_t* data, std::size_t size)
{
    natpmp_t handle{};
    if (initnatpmp(&handle, 1, gateway().address) < 0) {
        // The library opens its socket before it connects and keeps it when the connect fails
        // (no route to the gateway, as with the network down).
        if (handle.s >= 0) closenatpmp(&handle);
        return;
    }
    if (sendnewportmappingrequest(&handle, NATPMP_PROTOCOL_UDP, mapped_port, mapped_port, 720) >= 0) {
        char request[64];
        sockaddr_in client{};
        socklen_t client_size = sizeof client;
        if (::recvfrom(gateway().socket, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&client),
                       &client_size) >= 0) {
            ::sendto(gateway().socket, data, size, 0, reinterpret_cast<const sockaddr*>(&client), client_size);
            natpmpresp_t response{};
            (void)readnatpmpresponseorretry(&handle, &response);
        }
    }
    closenatpmp(&handle);
}

void description(const std::uint8_t* data, std::size_t size)
{
    IGDdatas igd{};
    if (!parse_gateway_description(std::string_view(reinterpret_cast<const char*>(data), size), igd)) return;
    // What the add job keeps of a gateway.
    const std::string service_type(igd.first.servicetype, ::strnlen(igd.first.servicetype, MINIUPNPC_URL_MAXSIZE));
    require(service_type.size() <= MINIUPNPC_URL_MAXSIZE);
    UPNPUrls urls{};
    GetUPNPUrls(&urls, &igd, "http://127.0.0.1:5000/rootDesc.xml", 0);
    if (urls.controlURL) require(std::strlen(urls.controlURL) < 4096);
    FreeUPNPUrls(&urls);
}

void soap_reply(const std::uint8_t* data, std::size_t size)
{
    NameValueParserData parsed{};
    ParseNameValue(reinterpret_cast<const char*>(data), static_cast<int>(size), &parsed);
    for (const char* name : {"errorCode", "NewConnectionStatus", "NewExternalIPAddress", "NewLastConnectionError"}) {
        if (const char* value = GetValueFromNameValueList(&parsed, name)) (void)std::strlen(value);
    }
    ClearNameValueList(&parsed);
}

void write_seeds()
{
    // A granted UDP mapping: version 0, opcode 129, result 0, epoch, ports, lifetime.
    const unsigned char granted[16] = {0, 129, 0, 0, 0, 0, 0x12, 0x34, 0xA0, 0x28, 0xA0, 0x28, 0, 0, 0x02, 0xD0};
    tavlo::fuzz::write_seed("natpmp_granted", std::string(1, '\0') + std::string(reinterpret_cast<const char*>(granted), 16));
    const unsigned char refused[16] = {0, 129, 0, 2, 0, 0, 0x12, 0x34, 0xA0, 0x28, 0, 0, 0, 0, 0, 0};
    tavlo::fuzz::write_seed("natpmp_refused", std::string(1, '\0') + std::string(reinterpret_cast<const char*>(refused), 16));
    tavlo::fuzz::write_seed(
        "description",
        std::string(1, '\1') +
            "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><URLBase>http://127.0.0.1:5000/"
            "</URLBase><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
            "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service>"
            "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><controlURL>/ctl/CmnIfCfg"
            "</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
            "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>"
            "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/ctl/IPConn"
            "</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>"
            "</device></deviceList></device></deviceList></device></root>");
    // A service type cut by NUL bytes, which once led the parser past the end of its input.
    tavlo::fuzz::write_seed("description_with_nul",
                            std::string(1, '\1') + std::string("<as-upnp-org:service:WANIPConnection\0\0\0\0erwire:", 47));
    tavlo::fuzz::write_seed(
        "soap_status",
        std::string(1, '\2') +
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetStatusInfoResponse "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewConnectionStatus>Connected"
            "</NewConnectionStatus><NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>5"
            "</NewUptime></u:GetStatusInfoResponse></s:Body></s:Envelope>");
    tavlo::fuzz::write_seed(
        "soap_fault",
        std::string(1, '\2') +
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
            "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
            "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718</errorCode><errorDescription>ConflictInMappingEntry"
            "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavlo::fuzz::private_configuration_directory();
    tavlo::fuzz::write_seeds_if_asked(write_seeds);
    gateway();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096) return 0;
    switch (data[0] % 3) {
    case 0: natpmp_answer(data + 1, size - 1); break;
    case 1: description(data + 1, size - 1); break;
    default: soap_reply(data + 1, size - 1); break;
    }
    return 0;
}
