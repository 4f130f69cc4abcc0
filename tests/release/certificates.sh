# Sourced by the release checks: self-made code-signing certificates, each
# as a PFX file with its password beside it, in "$work".
#   pfx NAME SUBJECT   makes $work/NAME.{key,pem,pass,pfx}
pfx() {
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "$2" \
        -addext "basicConstraints=critical,CA:FALSE" -addext "extendedKeyUsage=codeSigning" \
        -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null
    echo "$1-password" > "$work/$1.pass"
    openssl pkcs12 -export -inkey "$work/$1.key" -in "$work/$1.pem" -passout "file:$work/$1.pass" -out "$work/$1.pfx"
}
