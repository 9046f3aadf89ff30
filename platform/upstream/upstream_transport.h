// How the upstream engine speaks to a server: the part of an exchange that depends on the wire (which connection
// a question goes on, its id, how it is written and read, how a connection closes). Everything else, exchanges,
// failover, deadlines and server health, is the engine's and the same for every transport.
//
// Threads: the engine thread only, like the connections the transports handle.
#pragma once

#include <cstdint>
#include <vector>

struct Cdot_engine;
struct Cdot_conn;
struct Cdot_attempt;

struct Cupstream_transport
{
    virtual ~Cupstream_transport() = default;
    // Puts at on a connection to its server (one kept or a new one) and queues its question. 0 on its way;
    // otherwise the Edot_failure with detail, and at is where it was.
    virtual int attach(Cdot_engine& e, Cdot_attempt* at, char* detail) = 0;
    // A fresh upstream id for at's question on c.
    virtual uint16_t newId(Cdot_engine& e, const Cdot_conn* c, const Cdot_attempt* at) = 0;
    // The DNS_ASK_ flags the question goes with, from the client's.
    virtual uint8_t askFlags(uint8_t clientFlags) const = 0;
    // Writes (or queues) one question of len bytes, without a length prefix, on c.
    virtual void queue(Cdot_engine& e, Cdot_conn* c, const uint8_t* msg, int len) = 0;
    // The poll events c waits for.
    virtual short events(const Cdot_conn* c) const = 0;
    // c's socket is ready (or has an error): connect, read, write as its state wants.
    virtual void drive(Cdot_engine& e, Cdot_conn* c) = 0;
    // Work due on c at now (a question sent again); the next such moment, 0 none.
    virtual void tick(Cdot_engine& e, Cdot_conn* c, int64_t now) = 0;
    virtual int64_t nextTick(const Cdot_conn* c) const = 0;
};

// DNS over TLS: kept, authenticated, pipelined connections (upstream_conn.cpp).
struct Cupstream_tls : Cupstream_transport
{
    int attach(Cdot_engine& e, Cdot_attempt* at, char* detail) override;
    uint16_t newId(Cdot_engine& e, const Cdot_conn* c, const Cdot_attempt* at) override;
    uint8_t askFlags(uint8_t clientFlags) const override { return clientFlags; }
    void queue(Cdot_engine& e, Cdot_conn* c, const uint8_t* msg, int len) override;
    short events(const Cdot_conn* c) const override;
    void drive(Cdot_engine& e, Cdot_conn* c) override;
    void tick(Cdot_engine&, Cdot_conn*, int64_t) override {}
    int64_t nextTick(const Cdot_conn*) const override { return 0; }
};

// Plain DNS: one UDP socket per question, on a random port, and one TCP connection per question asked again
// after a truncated answer (upstream_plain.cpp).
struct Cupstream_plain : Cupstream_transport
{
    int attach(Cdot_engine& e, Cdot_attempt* at, char* detail) override;
    uint16_t newId(Cdot_engine& e, const Cdot_conn* c, const Cdot_attempt* at) override;
    uint8_t askFlags(uint8_t clientFlags) const override;
    void queue(Cdot_engine& e, Cdot_conn* c, const uint8_t* msg, int len) override;
    short events(const Cdot_conn* c) const override;
    void drive(Cdot_engine& e, Cdot_conn* c) override;
    void tick(Cdot_engine& e, Cdot_conn* c, int64_t now) override;
    int64_t nextTick(const Cdot_conn* c) const override;

private:
    std::vector<uint8_t> rbuf;  // one datagram as read
};
