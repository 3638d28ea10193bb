# Writes the manual page of ks_module_openstack from its own usage text, so
# the page cannot drift from the program:
#   cmake -DPROGRAM=... -DVERSION=... -DSUMMARY=... -DSCRATCH=... -DOUTPUT=... -P manpage.cmake
#
# The program logs and writes its logger configuration below its root even
# for --help; a scratch root keeps that off /opt/kestrel, and is removed.
foreach(var PROGRAM VERSION SUMMARY SCRATCH OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: ${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/etc" "${SCRATCH}/log")
set(ENV{KESTREL_ROOT} "${SCRATCH}")
# --help exits with 1 (no operation); only its standard output matters.
execute_process(COMMAND "${PROGRAM}" --help
                OUTPUT_VARIABLE usage ERROR_VARIABLE ignored RESULT_VARIABLE rc
                TIMEOUT 60)
file(REMOVE_RECURSE "${SCRATCH}")
if(NOT rc MATCHES "^[01]$" OR usage STREQUAL "")
  message(FATAL_ERROR "manpage.cmake: ${PROGRAM} --help failed (${rc}): ${ignored}")
endif()

# Text to roff: a backslash is written \e, a minus \- (so options copy as
# typed), and a line starting with a control character is escaped with \&.
function(to_roff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# "Usage: " names the program as it was started: here the build tree's path.
get_filename_component(name "${PROGRAM}" NAME)
string(REPLACE "Usage: ${PROGRAM}\n" "Usage: ${name}\n" usage "${usage}")
string(STRIP "${usage}" usage)
to_roff("${usage}" usage)
to_roff("${SUMMARY}" summary)
to_roff("${VERSION}" version)
# SOURCE_DATE_EPOCH, when set, makes the date (and the page) reproducible.
string(TIMESTAMP date "%Y-%m-%d" UTC)

file(WRITE "${OUTPUT}" ".TH KS_MODULE_OPENSTACK 1 \"${date}\" \"ks_module_openstack ${version}\" \"Kestrel\"
.SH NAME
ks_module_openstack \\- ${summary}
.SH SYNOPSIS
.B ks_module_openstack
[\\fIoptions\\fR]
.SH DESCRIPTION
\\fBks_module_openstack\\fR backs up an OpenStack server with its block\\-storage
volumes through the cloud's REST APIs and the Kestrel archiver, and restores
it. The Kestrel client agent starts it once per task on the proxy VM; its
standard output and exit code are read by that agent.
.SH OPTIONS
The program's usage text (\\fBks_module_openstack \\-\\-help\\fR):
.PP
.nf
${usage}
.fi
.SH ENVIRONMENT
.TP
.B KESTREL_ROOT
Root of every file the module reads and writes; /opt/kestrel when unset.
.SH FILES
.TP
.I /opt/kestrel/etc/ks_module_openstack.conf
the module configuration (cloud addresses and credentials); the template
next to it is its starting point
.TP
.I /opt/kestrel/etc/ks_logger.config
log level and rotation of the log file
.TP
.I /opt/kestrel/log/ks_module_openstack.log
the log file
")
