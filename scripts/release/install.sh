#!/bin/bash
# The per-user installer inside zerav-<version>-<build>.run, started by the
# self-extracting archive from the folder it extracted to.
#
# By hand, without arguments, it installs for the user who runs it into
# ~/.local/lib/ombrix with a link in ~/.local/bin and the desktop entry and icon
# under ~/.local/share. The in-app updater starts it with
#   /VERYSILENT /SP- /NORESTART /NOCLOSEAPPLICATIONS /NORESTARTAPPLICATIONS
#   /ZERAVUPDATE=<pid> /DIR=<install folder> /ZERAVPROFILE=<profile folder> /LOG=<log file>
# It then waits for that process to end, installs into the folder, and starts
# ombrix again on the profile folder, with the start options that the updater
# lists in ZERAV_RESTART_OPTIONS (one a line; only --bind, --port,
# --discovery-port, --lookup-port and --background are taken). Every step goes
# to the log, in Korean like the program.
set -u
umask 022
here=$(pwd)

dir=
pid=
profile=
log=
silent=0
for argument in "$@"; do
  case $argument in
    /VERYSILENT | /SILENT) silent=1 ;;
    /SP- | /NORESTART | /NOCLOSEAPPLICATIONS | /NORESTARTAPPLICATIONS) ;;
    /ZERAVUPDATE=*) pid=${argument#/ZERAVUPDATE=} ;;
    /DIR=*) dir=${argument#/DIR=} ;;
    /ZERAVPROFILE=*) profile=${argument#/ZERAVPROFILE=} ;;
    /LOG=*) log=${argument#/LOG=} ;;
    *)
      echo "ZERAV 설치 프로그램: 알 수 없는 인수입니다: $argument" >&2
      echo "사용법: $0 [/DIR=폴더] [/LOG=파일] [/VERYSILENT] [/ZERAVUPDATE=프로세스] [/ZERAVPROFILE=폴더]" >&2
      exit 2
      ;;
  esac
done

say() {
  if [ -n "$log" ]; then printf '%s %s\n' "$(date -u +%FT%TZ)" "$*" >>"$log"; fi
  if [ "$silent" -eq 0 ]; then printf '%s\n' "$*"; fi
}
fail() {
  say "오류: $*"
  [ "$silent" -eq 1 ] && printf 'ZERAV 설치 프로그램: %s\n' "$*" >&2
  exit 1
}

if [ -n "$log" ]; then
  case $log in /*) ;; *) echo "ZERAV 설치 프로그램: 기록 파일은 절대 경로여야 합니다: $log" >&2; exit 2 ;; esac
  : >>"$log" || { echo "ZERAV 설치 프로그램: 기록 파일에 쓸 수 없습니다: $log" >&2; exit 1; }
fi
[ -n "${HOME:-}" ] && [ "${HOME#/}" != "$HOME" ] || fail "HOME이 절대 경로의 폴더로 설정되어 있지 않습니다."
version=$(cat "$here/version")
say "ZERAV $version 설치 프로그램"

case $dir in
  '') dir=$HOME/.local/lib/ombrix ;;
  /*) ;;
  *) fail "설치 폴더는 절대 경로여야 합니다: $dir" ;;
esac
case $profile in
  '' | /*) ;;
  *) fail "프로필 폴더는 절대 경로여야 합니다: $profile" ;;
esac
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
case $data_home in /*) ;; *) data_home=$HOME/.local/share ;; esac
bin_folder=$HOME/.local/bin

# The shared libraries the programs need, before anything is copied.
missing_libraries=()
missing_packages=()
while read -r library; do
  [ -n "$library" ] || continue
  missing_libraries+=("$library")
  package=$(awk -v l="$library" '$1 == l { print $2; exit }' "$here/libraries")
  if [ -n "$package" ] && [[ " ${missing_packages[*]} " != *" $package "* ]]; then missing_packages+=("$package"); fi
done < <(for f in ombrix data/app.so ZeravInput zerav_input_helper; do ldd "$here/files/$f" 2>/dev/null; done |
  awk '$2 == "=>" && $3 == "not" { print $1 }' | sort -u)
# Loaded at run time (media plug-ins, the X11 platform plug-in), not linked.
if command -v dpkg-query >/dev/null 2>&1; then
  while read -r package; do
    [ -n "$package" ] || continue
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing_packages+=("$package")
    fi
  done <"$here/runtime-packages"
fi
if [ ${#missing_libraries[@]} -gt 0 ] || [ ${#missing_packages[@]} -gt 0 ]; then
  [ ${#missing_libraries[@]} -gt 0 ] && say "없는 공유 라이브러리: ${missing_libraries[*]}"
  [ ${#missing_packages[@]} -gt 0 ] && say "설치되지 않은 Debian 패키지: ${missing_packages[*]}"
  fail "먼저 설치하세요:  sudo apt-get install ${missing_packages[*]}"
fi

# The running copy ends by itself once the updater started this installer.
if [ -n "$pid" ]; then
  case $pid in *[!0-9]*) fail "프로세스 번호가 아닙니다: $pid" ;; esac
  say "프로세스 $pid이(가) 끝나기를 기다립니다."
  if kill -0 "$pid" 2>/dev/null; then
    timeout 120 tail --pid="$pid" -s 0.2 -f /dev/null
    kill -0 "$pid" 2>/dev/null && fail "프로세스 $pid이(가) 끝나지 않아 아무것도 설치하지 않았습니다."
  fi
  say "프로세스 $pid이(가) 끝났습니다."
fi

quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

# Each file is copied beside its place and renamed over it.
put() { # source target mode
  mkdir -p "$(dirname "$2")" || fail "폴더를 만들 수 없습니다: $(dirname "$2")"
  cp "$1" "$2.new" && chmod "$3" "$2.new" && mv -f "$2.new" "$2" || fail "설치할 수 없습니다: $2"
  say "설치함: $2"
}
program_files=(ombrix ZeravInput zerav_input_helper zerav-input-service-setup unins000)
for f in "${program_files[@]}"; do put "$here/files/$f" "$dir/$f" 0755; done
put "$here/files/zerav-input.service" "$dir/zerav-input.service" 0644
put "$here/files/data/app.so" "$dir/data/app.so" 0644
printf '%s\n' "$version" >"$dir/version.new" && mv -f "$dir/version.new" "$dir/version"

entry=$data_home/applications/ombrix.desktop
icon=$data_home/icons/hicolor/scalable/apps/ombrix.svg
link=$bin_folder/ombrix
mkdir -p "$bin_folder" || fail "폴더를 만들 수 없습니다: $bin_folder"
ln -sfn "$dir/ombrix" "$link.new" && mv -Tf "$link.new" "$link" || fail "링크를 만들 수 없습니다: $link"
say "링크함: $link -> $dir/ombrix"
put "$here/files/ombrix.svg" "$icon" 0644
sed "s|^Exec=.*|Exec=$link|" "$here/files/ombrix.desktop" >"$here/files/ombrix.desktop.user"
put "$here/files/ombrix.desktop.user" "$entry" 0644

# Written last: with it the program accepts in-app updates.
{
  echo '#!/bin/sh'
  echo "# Removes ZERAV $version as its installer put it in place."
  echo 'set -u'
  for f in "${program_files[@]}" zerav-input.service data/app.so version; do echo "rm -f $(quote "$dir/$f")"; done
  echo "[ \"\$(readlink $(quote "$link"))\" = $(quote "$dir/ombrix") ] && rm -f $(quote "$link")"
  echo "rm -f $(quote "$entry") $(quote "$icon")"
  echo "rm -f $(quote "$dir/ombrix-uninstall")"
  echo "rmdir $(quote "$dir/data") $(quote "$dir") 2>/dev/null"
  echo "command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database $(quote "$data_home/applications") 2>/dev/null"
  echo "echo 'ZERAV를 제거했습니다. 프로필 폴더(~/.local/share/Vorrine)는 그대로 남습니다.'"
} >"$dir/ombrix-uninstall.new" && chmod 0755 "$dir/ombrix-uninstall.new" &&
  mv -f "$dir/ombrix-uninstall.new" "$dir/ombrix-uninstall" || fail "쓸 수 없습니다: $dir/ombrix-uninstall"
say "작성함: $dir/ombrix-uninstall (설치한 것을 제거합니다)"
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database "$data_home/applications" 2>/dev/null

if [ -n "$profile" ]; then
  restart=("--profile-dir=$profile")
  while IFS= read -r option; do
    case $option in
      --bind=* | --port=* | --discovery-port=* | --lookup-port=* | --background=*) restart+=("$option") ;;
    esac
  done <<<"${ZERAV_RESTART_OPTIONS:-}"
  unset ZERAV_RESTART_OPTIONS
  # Started on its own, with no descriptor of this installer beyond 0 to 2.
  (
    for fd in /proc/$BASHPID/fd/*; do
      n=${fd##*/}
      [ "$n" -gt 2 ] 2>/dev/null && eval "exec $n>&-"
    done
    cd / && exec setsid "$dir/ombrix" "${restart[@]}" </dev/null >>"${log:-/dev/null}" 2>&1
  ) &
  say "시작함: $dir/ombrix ${restart[*]} (프로세스 $!)"
else
  say "ZERAV $version을(를) $dir에 설치했습니다."
  say "프로그램 목록의 \"ZERAV\"나 $link(으)로 시작하세요."
  say "제거하려면: $dir/ombrix-uninstall"
fi
exit 0
