# Writes the MaxMind databases the geodata index tests read:
#   write_geo_db.pl KIND OUT.mmdb RECORD_SIZE [SEED]
# KIND: country4 (IPv4 only), country6 (IPv6 with the IPv4 subtree aliased),
# asn6, or random6 (many overlapping networks; their list goes to OUT.txt,
# one "network code" per line, for the oracle test).
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($kind, $out, $record_size, $seed) = @ARGV;
my %types = (country => 'map', iso_code => 'utf8_string', continent => 'map', code => 'utf8_string',
             autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string');
my $v6 = $kind ne 'country4';
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => $v6 ? 6 : 4, record_size => $record_size, database_type => "Test-$kind",
  languages => ['en'], description => {en => 'vesk test data'},
  map_key_type_callback => sub { $types{$_[0]} },
  remove_reserved_networks => 0, alias_ipv6_to_ipv4 => $v6 ? 1 : 0);

sub country { return {country => {iso_code => $_[0]}}; }

if ($kind eq 'country4' || $kind eq 'country6') {
  $tree->insert_network('1.0.0.0/24', country('CN'));
  $tree->insert_network('1.0.1.0/24', country('CN'));      # adjacent: one range
  $tree->insert_network('1.0.4.0/22', country('CN'));
  $tree->insert_network('2.0.0.0/16', country('US'));
  $tree->insert_network('3.0.0.0/24', {continent => {code => 'EU'}});  # no country
  $tree->insert_network('5.0.0.0/24', country('cn'));      # folds to CN
  $tree->insert_network('6.0.0.0/24', country('LONGCODE1'));
  $tree->insert_network('7.0.0.0/24', country('longcode2'));  # same first 8
  if ($v6) {
    $tree->insert_network('2a01:1::/48', country('CN'));
    $tree->insert_network('2a01:2::/48', country('DE'));
  }
} elsif ($kind eq 'asn6') {
  $tree->insert_network('1.0.0.0/24', {autonomous_system_number => 13335});
  $tree->insert_network('8.8.8.0/24', {autonomous_system_number => 15169});
  $tree->insert_network('2001:4860::/32', {autonomous_system_number => 15169});
  $tree->insert_network('9.0.0.0/24', {autonomous_system_organization => 'none'});
} elsif ($kind eq 'random6') {
  srand($seed // 7);
  my @codes = ('CN', 'US', 'DE', 'JP', 'FR', 'GB', 'BR');
  open my $list, '>', "$out.txt" or die "open $out.txt: $!";
  for (1 .. 120) {
    my $code = $codes[int(rand(@codes))];
    my $net;
    if (rand() < 0.7) {
      my $len = 8 + int(rand(25));
      my $a = int(rand(2**32));
      $a &= ~((2**(32 - $len)) - 1) & 0xffffffff;
      $net = join('.', unpack('C4', pack('N', $a))) . "/$len";
    } else {
      my $len = 16 + int(rand(49));
      my @g = map { int(rand(65536)) } 1 .. 4;
      $g[0] = 0x2000 | ($g[0] & 0x0fff);
      my $bits = unpack('B64', pack('n4', @g));
      $bits = substr($bits, 0, $len) . ('0' x (64 - $len));
      @g = unpack('n4', pack('B64', $bits));
      $net = sprintf('%x:%x:%x:%x::/%d', @g, $len);
    }
    my $data = rand() < 0.1 ? {continent => {code => 'XX'}} : country($code);
    $tree->insert_network($net, $data);
    print $list "$net ", (exists $data->{country} ? $code : '-'), "\n";
  }
  close $list;
} else {
  die "unknown kind $kind";
}
open my $fh, '>:raw', $out or die "open $out: $!";
$tree->write_tree($fh);
close $fh or die "close $out: $!";
