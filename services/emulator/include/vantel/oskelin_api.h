// Export macros of the native capture service library.
#pragma once

#if defined(_WIN32) || defined(__CYGWIN__)
#  define OSKELIN_CDECL __cdecl
#  if defined(OSKELIN_BUILDING)
#    define OSKELIN_API __declspec(dllexport)
#  else
#    define OSKELIN_API __declspec(dllimport)
#  endif
#else
#  if defined(__i386__) && defined(__GNUC__)
#    define OSKELIN_CDECL __attribute__((cdecl))
#  else
#    define OSKELIN_CDECL
#  endif
#  define OSKELIN_API __attribute__((visibility("default")))
#endif
