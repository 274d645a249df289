#pragma once

// The cash drawer's USB HID protocol. The operations themselves are
// Peripheral::CashDrawerOpen and Peripheral::CashDrawerStatus (peripheral.h).
namespace peripheral {

// Open command: one output report holding the single byte 01, which is also
// its report id.
inline constexpr unsigned char drawerOpenReport = 0x01;

// First byte of a status input report.
inline constexpr unsigned char drawerClosed = 0x00;
inline constexpr unsigned char drawerOpen = 0x80;

// The status buffer before any report arrived: no known state.
inline constexpr unsigned char drawerNoStatus = 0x01;

}  // namespace peripheral
