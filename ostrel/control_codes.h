/* The gate device's control codes; shared with the driver (C, kernel mode). */
#ifndef OSTREL_CONTROL_CODES_H
#define OSTREL_CONTROL_CODES_H

#define OSTREL_CTL(fn) (((0x22UL) << 16) | ((1UL) << 14) | ((unsigned long)(fn) << 2) | 0UL)

#define IOCTL_REGISTER_EVENT     OSTREL_CTL(0x801)
#define IOCTL_GET_DISPATCH_COUNT OSTREL_CTL(0x803)
#define IOCTL_GET_GRAY_LIST      OSTREL_CTL(0x804)
#define IOCTL_DISPATCH_DONE      OSTREL_CTL(0x805)
#define IOCTL_ALLOW_PROCESS      OSTREL_CTL(0x806)
#define IOCTL_DENY_PROCESS       OSTREL_CTL(0x807)
#define IOCTL_STOP_MONITORING    OSTREL_CTL(0x808)

#ifdef __cplusplus
static_assert(IOCTL_REGISTER_EVENT == 0x226004, "");
static_assert(IOCTL_GET_DISPATCH_COUNT == 0x22600C, "");
static_assert(IOCTL_GET_GRAY_LIST == 0x226010, "");
static_assert(IOCTL_DISPATCH_DONE == 0x226014, "");
static_assert(IOCTL_ALLOW_PROCESS == 0x226018, "");
static_assert(IOCTL_DENY_PROCESS == 0x22601C, "");
static_assert(IOCTL_STOP_MONITORING == 0x226020, "");
#endif

#endif
