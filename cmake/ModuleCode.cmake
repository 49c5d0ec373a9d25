# How module code is compiled: for any Pentium, with no MMX, SSE or P6 instructions
# (CMOVcc, FCOMI, long NOPs) and no ENDBR32, doubles on the x87, no C++ runtime
# support. The assembler is named the same target, for the NOPs it pads with.
# The module build uses these, and so does the host build's test of velnor's
# arithmetic, so that it runs that arithmetic as the module does.
set(MODULE_CODE_OPTIONS
  -O2 -march=i586 -mfpmath=387 -Wa,-march=i586 -fcf-protection=none -fno-math-errno
  -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables)
