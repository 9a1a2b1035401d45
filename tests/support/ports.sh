# Sourced by shell tests. hold_free_ports VAR...: sets each VAR to a free TCP port that stays
# reserved for this script's life (see hold_ports.py), so that a test running side by side
# cannot be given it between the pick and the program's bind.
kw_hold_ports_py="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/hold_ports.py"
hold_free_ports() {
  coproc KW_PORT_HOLDER { exec python3 "$kw_hold_ports_py" "$#"; }
  read -r -u "${KW_PORT_HOLDER[0]}" "$@"
}
