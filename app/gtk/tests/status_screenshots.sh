#!/usr/bin/env bash
# Saves the status screen in each of its states, light and dark, for a person to look at:
#   status_screenshots.sh PROGRAM RESOURCE_DIR OUT_DIR  ->  OUT_DIR/status-STATE-THEME.png
# Each shot runs on its own virtual display and session bus; dark is GTK_THEME=Adwaita:dark.
set -euo pipefail
program=$(realpath "$1")
resources=$(realpath "$2")
out=$(realpath -m "$3")
mkdir -p "$out"
for theme in light dark; do
  gtk_theme=Adwaita
  [ "$theme" = dark ] && gtk_theme=Adwaita:dark
  for state in checking needsInstall installError installing requiresApproval; do
    GTK_THEME=$gtk_theme xvfb-run -a -s "-screen 0 660x700x24" \
      dbus-run-session -- "$program" "$state" "$out/status-$state-$theme.png" "$resources"
    echo "saved $out/status-$state-$theme.png"
  done
done
