// A Trojan client of its own for the multiplexed form, on Debian's Go smux
// library: "mux_client ADDR PASSWORD TCP_ECHO UDP_ECHO" sends a request with
// command 127, then opens three streams to the TCP echo carrying 200,000
// bytes each in frames of up to 65,535 bytes, and one UDP stream to the UDP
// echo, and prints "ok" when every echo came back whole.
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"

	"github.com/xtaci/smux"
)

// The SOCKS form of an IPv4 address and port.
func address(hostport string) []byte {
	host, port, err := net.SplitHostPort(hostport)
	if err != nil {
		panic(err)
	}
	p, _ := strconv.Atoi(port)
	out := append([]byte{1}, net.ParseIP(host).To4()...)
	return binary.BigEndian.AppendUint16(out, uint16(p))
}

func run(server, password, tcpEcho, udpEcho string) error {
	conn, err := net.Dial("tcp", server)
	if err != nil {
		return err
	}
	key := sha256.Sum224([]byte(password))
	req := []byte(hex.EncodeToString(key[:]))
	req = append(req, '\r', '\n', 127)
	req = append(req, address("127.0.0.1:1")...)
	req = append(req, '\r', '\n')
	if _, err := conn.Write(req); err != nil {
		return err
	}
	config := smux.DefaultConfig()
	config.Version = 1
	config.KeepAliveDisabled = true
	config.MaxFrameSize = 65535
	session, err := smux.Client(conn, config)
	if err != nil {
		return err
	}
	errs := make(chan error, 4)
	for i := 0; i < 3; i++ {
		go func(i int) {
			s, err := session.OpenStream()
			if err != nil {
				errs <- err
				return
			}
			defer s.Close()
			payload := bytes.Repeat([]byte{byte('a' + i)}, 200000)
			if _, err := s.Write(append(append([]byte{1}, address(tcpEcho)...), payload...)); err != nil {
				errs <- err
				return
			}
			got := make([]byte, len(payload))
			if _, err := io.ReadFull(s, got); err != nil {
				errs <- err
				return
			}
			if !bytes.Equal(got, payload) {
				errs <- fmt.Errorf("stream %d: echo differs", i)
				return
			}
			errs <- nil
		}(i)
	}
	go func() {
		s, err := session.OpenStream()
		if err != nil {
			errs <- err
			return
		}
		defer s.Close()
		frame := append([]byte{3}, address(udpEcho)...)
		frame = append(frame, address(udpEcho)...)
		frame = binary.BigEndian.AppendUint16(frame, 4)
		frame = append(frame, '\r', '\n', 'p', 'i', 'n', 'g')
		if _, err := s.Write(frame); err != nil {
			errs <- err
			return
		}
		// Address, length, CR LF, payload.
		got := make([]byte, 7+2+2+4)
		if _, err := io.ReadFull(s, got); err != nil {
			errs <- err
			return
		}
		if !bytes.Equal(got[:7], address(udpEcho)) || string(got[11:]) != "ping" {
			errs <- fmt.Errorf("udp answer %v", got)
			return
		}
		errs <- nil
	}()
	for i := 0; i < 4; i++ {
		if err := <-errs; err != nil {
			return err
		}
	}
	return session.Close()
}

func main() {
	if len(os.Args) != 5 {
		fmt.Fprintln(os.Stderr, "usage: mux_client ADDR PASSWORD TCP_ECHO UDP_ECHO")
		os.Exit(2)
	}
	if err := run(os.Args[1], os.Args[2], os.Args[3], os.Args[4]); err != nil {
		fmt.Println("error:", err)
		os.Exit(1)
	}
	fmt.Println("ok")
}
