#!/usr/bin/env bash
# A plugin library exports exactly its entry surface: the symbols the dynamic symbol table defines
# are the global names of its version script, which are the four entry names and the log source.
# Usage: check_exports.sh LIBRARY VERSION_SCRIPT NAMESPACE
set -euo pipefail
library=$1 map=$2 ns=$3

expected=$(printf '%s\n' mrcp_plugin_create mrcp_plugin_version mrcp_plugin_logger_set \
  mrcp_plugin_log_source_set "${ns}_PLUGIN" | sort)
listed=$(sed -n '/global:/,/local:/p' "$map" | grep -oE '^\s+[A-Za-z_][A-Za-z0-9_]*;' | tr -d ' ;' | sort)
exported=$(nm -D --defined-only "$library" | awk '{print $NF}' | sort)

status=0
if [ "$listed" != "$expected" ]; then
  echo "FAILED: $map lists"; echo "$listed"; echo "instead of"; echo "$expected"
  status=1
fi
if [ "$exported" != "$expected" ]; then
  echo "FAILED: $library exports"; echo "$exported"; echo "instead of"; echo "$expected"
  status=1
fi
[ $status -eq 0 ] && echo "$(basename "$library") exports exactly its entry surface"
exit $status
