# The distribution's hardening (what dpkg-buildflags gives with
# hardening=+all on Debian 12), as an interface target: stack protector,
# fortified libc calls, read-only relocations with immediate binding. A
# target that links it sets POSITION_INDEPENDENT_CODE itself for a PIE.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)

add_library(clockwait_hardening INTERFACE)
target_compile_options(clockwait_hardening INTERFACE
  -fstack-protector-strong -Wformat -Werror=format-security)
# Fortification needs the optimiser; a Debug build would only warn.
target_compile_definitions(clockwait_hardening INTERFACE
  $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
target_link_options(clockwait_hardening INTERFACE
  LINKER:-z,relro LINKER:-z,now)
