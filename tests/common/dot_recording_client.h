// A DNS-over-TLS client for the tests that records every callback it gets.
#pragma once

#include "platform/upstream/dns_tls_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Cgot
{
    bool ok = false;
    int rcode = -1;
    std::string name;
    uint16_t type = 0;
    std::string addr;
    uint32_t ttl = 0;
    std::vector<uint8_t> raw;
    uint32_t tag = 0;
    int reason = 0;
    std::string server;  // a failure's last server, or the server that answered
    std::thread::id thread;
};

// Records every callback; wait() blocks (bounded, as a guard against a hang) until n have come.
class Crecording_client : public Cdns_tls_client
{
public:
    ~Crecording_client() override { stopCallbacks(); }  // before the members the callbacks use go
    bool wait(size_t n = 1)
    {
        std::unique_lock<std::mutex> lock(m_mtx);  // guards m_got
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_got.size() >= n; });
    }
    std::vector<Cgot> got()
    {
        std::lock_guard<std::mutex> lock(m_mtx);  // guards m_got
        return m_got;
    }
    Cgot first() { return got().at(0); }

protected:
    void recvDNSResult(int rcode, const Cdns_rr_query& question, const char* addr, uint32_t ttl) override
    {
        Cdns_tls_client::recvDNSResult(rcode, question, addr, ttl);
        Cgot g;
        g.ok = true;
        g.rcode = rcode;
        g.name = question.name;
        g.type = question.type;
        g.addr = addr;
        g.ttl = ttl;
        g.raw.assign(getRecvBuf(), getRecvBuf() + getRecvLen());
        g.server = getServer();
        record(g);
    }
    void recvDNSFailure(int reason, const char* server, const char* detail) override
    {
        Cdns_tls_client::recvDNSFailure(reason, server, detail);
        Cgot g;
        g.reason = reason;
        g.server = server;
        record(g);
    }
    virtual void record(Cgot& g)
    {
        g.tag = getTag();
        g.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(m_mtx);  // guards m_got
        m_got.push_back(g);
        m_cv.notify_all();
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<Cgot> m_got;
};
