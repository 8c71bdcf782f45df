# The Windows Installer package, the signatures and the checksums of a
# release. Source (after common.sh and windows-agent.sh), then call
#   qf_windows_sign FILE...                         Authenticode, in place
#   qf_windows_msi RELEASE_DIR OUT_DIR VERSION ICO  prints the .msi's path
#
# Signing takes the certificate from the environment: QF_SIGN_PFX (a PKCS#12
# file with the key and its chain), QF_SIGN_PASSWORD (its password, handed to
# osslsigncode in a file readable only by this user, never on a command line),
# and optionally QF_SIGN_TIMESTAMP (an RFC 3161 time-stamp server) and
# QF_SIGN_TIME (the signing time to record, Unix seconds, for reproducible
# output).

QF_MSI_SOURCE="$QF_ROOT/packaging/windows/quillfeed.wxs"

qf_windows_sign() {
  [ -n "${QF_SIGN_PFX:-}" ] || { echo "QF_SIGN_PFX is not set: nothing to sign with" >&2; return 1; }
  [ -f "$QF_SIGN_PFX" ] || { echo "QF_SIGN_PFX: no file $QF_SIGN_PFX" >&2; return 1; }
  local pass file args=()
  pass=$(mktemp)
  qf_on_exit "rm -f '$pass'"
  chmod 600 "$pass"
  printf '%s' "${QF_SIGN_PASSWORD:-}" >"$pass"
  args=(-pkcs12 "$QF_SIGN_PFX" -readpass "$pass" -h sha256 -n Quillfeed)
  [ -n "${QF_SIGN_TIMESTAMP:-}" ] && args+=(-ts "$QF_SIGN_TIMESTAMP")
  [ -n "${QF_SIGN_TIME:-}" ] && args+=(-st "$QF_SIGN_TIME")
  for file in "$@"; do
    if ! osslsigncode sign "${args[@]}" -in "$file" -out "$file.signed" >/dev/null; then
      rm -f "$pass" "$file.signed"
      echo "could not sign $file" >&2
      return 1
    fi
    touch -r "$file" "$file.signed"
    mv "$file.signed" "$file"
  done
  rm -f "$pass"
}

# An identifier of the package's tables for a file name: letters, digits,
# underscores and periods.
_qf_msi_id() {
  local id=${1//[^A-Za-z0-9_.]/_}
  [[ "$id" =~ ^[A-Za-z_] ]] || id="_$id"
  printf '%s' "$id"
}

_qf_xml() {  # text with &, < and > escaped for an attribute in double quotes
  local text=${1//&/&amp;}
  text=${text//</&lt;}
  text=${text//>/&gt;}
  printf '%s' "${text//\"/&quot;}"
}

# The component group Programs: one component per file of the release folder,
# each file its own key path, in C:\Quillfeed.
_qf_msi_files() {  # release_dir (its files named relative to the folder above it)
  local file name
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi"><Fragment>'
  echo '  <ComponentGroup Id="Programs" Directory="INSTALLDIR">'
  for file in "$1"/*; do
    name=$(basename "$file")
    printf '    <Component Id="c_%s" Guid="*" Win64="yes"><File Id="%s" Name="%s" Source="%s" KeyPath="yes"/></Component>\n' \
      "$(_qf_msi_id "$name")" "$(_qf_msi_id "$name")" "$(_qf_xml "$name")" "$(_qf_xml "release/$name")"
  done
  echo '  </ComponentGroup>'
  echo '</Fragment></Wix>'
}

# Builds OUT_DIR/Quillfeed-VERSION-x64.msi from the release folder (already
# signed) and signs it. Prints its path.
qf_windows_msi() {
  local release=$1 out=$2 version=$3 icon=$4 stage msi size
  stage=$(mktemp -d)
  # wixl takes the files' sources relative to the folder it runs in.
  ln -s "$(realpath "$release")" "$stage/release"
  cp "$icon" "$stage/quillfeed.ico"
  _qf_msi_files "$release" >"$stage/files.wxs"
  size=$(du -sk "$release" | cut -f1)
  mkdir -p "$out"
  out=$(realpath "$out")
  msi="$out/Quillfeed-$version-x64.msi"
  rm -f "$msi"
  if ! (cd "$stage" && wixl -a x64 -D "Version=$version" -D "Icon=quillfeed.ico" -D "SizeKb=$size" \
    -o "$msi" "$QF_MSI_SOURCE" files.wxs >wixl.log 2>&1); then
    cat "$stage/wixl.log" >&2
    rm -rf "$stage"
    return 1
  fi
  rm -rf "$stage"
  qf_windows_sign "$msi" >&2
  echo "$msi"
}
