// The rendezvous relay wire protocol, shared by the node's side (overlay/rendezvous) and the relay server
// (the orvalith-rvrelay program): constants only, no code.
//
// The client sends one request of 33 bytes, 'S' (register) or 'C' (connect) and a 32-byte public key; a
// joined pair gets 0x01 on both connections (the waiting one first), a connect for an unknown key gets
// 0x00 and is closed; after 0x01 the relay copies bytes unchanged both ways.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t RV_KEY_BYTES = 32;
constexpr size_t RV_REQUEST_BYTES = 1 + RV_KEY_BYTES;
constexpr unsigned char RV_REQUEST_REGISTER = 'S';
constexpr unsigned char RV_REQUEST_CONNECT = 'C';
constexpr unsigned char RV_ANSWER_PAIRED = 0x01;
constexpr unsigned char RV_ANSWER_UNKNOWN = 0x00;
constexpr uint16_t RV_DEFAULT_PORT = 8434;
